#pragma once

#include <QString>

#include <cstdint>

namespace pindrel {

// The prompt and answer that travel as files on a handheld's memory stick.
struct PSPUSBExchange {
    // "usb-request.json", written by the handheld.
    struct Request {
        int64_t version = 1;
        QString requestId;   // 32 lower-case hexadecimal digits
        QString deviceModel; // "PSP-1000", "PSP-2000", "PSP-3000", "PSP Go" or "PSP Street"
        QString prompt;

        bool operator==(const Request&) const = default;
    };

    // "usb-response.json", written by the host: the state of the run that carries the prompt and
    // its answer, progress or failure text.
    struct Response {
        int64_t version = 1;
        QString requestId;
        QString state;
        QString text;

        bool operator==(const Response&) const = default;
    };
};

} // namespace pindrel
