// Runs the decoder's fuzz target over files (recorded harness output) for every harness and a few
// chunkings, without libFuzzer: the ordinary build checks that the target compiles and holds on real
// output. The libFuzzer build is scripts/test.d/fuzz-decoder.
#include <QByteArray>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv)
{
    int inputs = 0;
    for (int i = 1; i < argc; ++i) {
        QStringList files;
        const QString path = QString::fromLocal8Bit(argv[i]);
        if (QFileInfo(path).isDir()) {
            QDirIterator it(path, QDir::Files, QDirIterator::Subdirectories);
            while (it.hasNext())
                files << it.next();
        } else {
            files << path;
        }
        for (const QString& file : files) {
            QFile f(file);
            if (!f.open(QIODevice::ReadOnly)) {
                std::fprintf(stderr, "cannot read %s\n", qPrintable(file));
                return 1;
            }
            const QByteArray output = f.readAll();
            for (char harness = 0; harness < 9; ++harness) {
                for (char seed : {char(0), char(6), char(200)}) {
                    const QByteArray input = QByteArray(1, harness) + QByteArray(1, seed) + output;
                    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.constData()), size_t(input.size()));
                    ++inputs;
                }
            }
        }
    }
    std::printf("%d inputs decoded\n", inputs);
    return inputs > 0 ? 0 : 1;
}
