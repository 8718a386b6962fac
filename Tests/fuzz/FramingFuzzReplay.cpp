// Runs the request framing's fuzz target over the seed requests, each cut at a few places, without
// libFuzzer: the ordinary build checks that the target compiles and holds on well-formed input. The
// libFuzzer build is scripts/test.d/fuzz-framing.
#include <QByteArray>
#include <QDir>
#include <QFile>

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SEED-FOLDER\n", argv[0]);
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    int inputs = 0;
    for (const QString& name : folder.entryList(QDir::Files, QDir::Name)) {
        QFile file(folder.filePath(name));
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s\n", qPrintable(file.fileName()));
            return 1;
        }
        const QByteArray request = file.readAll();
        for (const char cut : {char(0), char(1), char(64), char(128), char(200), char(254), char(255)}) {
            const QByteArray input = QByteArray(1, cut) + request;
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.constData()), size_t(input.size()));
            ++inputs;
        }
    }
    std::printf("%d inputs framed\n", inputs);
    return inputs > 0 ? 0 : 1;
}
