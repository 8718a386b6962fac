#pragma once

#include "companion/FileKeychain.h"
#include "platform/Subprocess.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pindrel::test {

// The file keychain of a test, with the means to count its reads and to make its reads or writes fail
// with a given status, as a keychain service that refuses would. Shares its item locks with every other
// keychain on the same folder.
class InstrumentedKeychain final : public Keychain {
public:
    explicit InstrumentedKeychain(const QString& folder)
        : m_files(folder)
    {
    }

    std::expected<std::optional<QByteArray>, KeychainError> read(const KeychainItemID& item) override
    {
        ++reads;
        if (failReads)
            return std::unexpected(KeychainError{*failReads});
        return m_files.read(item);
    }
    std::expected<void, KeychainError> write(const KeychainItemID& item, const QByteArray& data) override
    {
        ++writes;
        if (failWrites)
            return std::unexpected(KeychainError{*failWrites});
        return m_files.write(item, data);
    }
    std::expected<void, KeychainError> remove(const KeychainItemID& item) override { return m_files.remove(item); }
    QString storageID() const override { return m_files.storageID(); }

    FileKeychain& files() { return m_files; }

    std::atomic<int> reads{0};
    std::atomic<int> writes{0};
    std::optional<std::int32_t> failReads;
    std::optional<std::int32_t> failWrites;

private:
    FileKeychain m_files;
};

// The outcome of a program run to its end.
struct ProgramRun {
    ExitStatus status;
    std::string output; // standard output and standard error together
};

// Runs `executable` with `arguments` (no standard input) and collects what it prints.
inline ProgramRun runProgram(const std::string& executable, const std::vector<std::string>& arguments,
                             std::optional<std::vector<std::string>> environment = std::nullopt)
{
    SubprocessSpec spec;
    spec.executable = executable;
    spec.arguments = arguments;
    spec.environment = std::move(environment);
    spec.mergeStderrIntoStdout = true;
    auto process = Subprocess::spawn(spec);
    if (!process)
        return {ExitStatus{false, 127, 0}, process.error().text.toStdString()};
    std::string output = Subprocess::readAll((*process)->stdoutFd());
    return {(*process)->wait(), std::move(output)};
}

inline bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

inline QByteArray readBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace pindrel::test
