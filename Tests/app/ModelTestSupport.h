#pragma once

#include "app/PersistedUIState.h"
#include "app/PindrelModel.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <memory>
#include <mutex>

namespace pindrel::test {

// A temporary support folder and models built on it.
class ModelFixture : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_folder.isValid()); }

    QString support() const { return m_folder.path(); }
    QString statePath() const { return support() + QStringLiteral("/ui-state.json"); }

    PindrelModel::Options options()
    {
        PindrelModel::Options o;
        o.supportFolderOverride = support();
        o.wallClock = m_clock;
        return o;
    }

    std::unique_ptr<PindrelModel> makeModel() { return std::make_unique<PindrelModel>(options()); }

    void writeState(const QByteArray& contents)
    {
        QFile file(statePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(contents);
    }
    void writeState(const PersistedUIState& state) { writeState(state.encode()); }

    QByteArray readState() const
    {
        QFile file(statePath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // The state file as the model left it (after flushing its writer).
    PersistedUIState savedState(PindrelModel& model)
    {
        model.flushState();
        auto state = PersistedUIState::decode(readState());
        EXPECT_TRUE(state.has_value()) << (state ? "" : state.error().toStdString());
        return state.value_or(PersistedUIState{});
    }

private:
    // 2024-04-01 12:00:00 UTC
    std::shared_ptr<ManualWallClock> m_clock =
        std::make_shared<ManualWallClock>(WallClock::TimePoint(std::chrono::seconds(1711972800)));

protected:
    // The calendar clock the fixture's models read; tests set it by hand.
    ManualWallClock& clock = *m_clock;

private:
    QTemporaryDir m_folder;
};

} // namespace pindrel::test
