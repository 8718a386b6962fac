#pragma once

#include <QString>

namespace pindrel::test {

// A file or folder under Tests/fixtures.
inline QString fixturePath(const QString& relative)
{
    return QStringLiteral(PINDREL_TEST_FIXTURES "/") + relative;
}

// A program built beside the tests (pindrel-sandbox, ...).
inline QString builtProgram(const QString& name)
{
    return QStringLiteral(PINDREL_BIN_DIR "/") + name;
}

} // namespace pindrel::test
