/*
 * Checks that snapshots taken from a GrowingText keep the characters they had when taken, whatever
 * the writer does afterwards, and that other threads can read them while the writer keeps
 * appending.
 */
#include "decoding/SharedText.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace pindrel;

TEST(SharedText, SnapshotsNeverChangeWhateverTheWriterDoes)
{
    GrowingText text;
    text.append(u"Hello");
    const SharedText hello = text.snapshot();
    text.append(u", world"); // in place, past the snapshot
    const SharedText world = text.snapshot();
    // Truncating to 2 keeps "He", so the append below gives "Hey!". The snapshot world still reads
    // all 12 characters of "Hello, world".
    text.truncate(2);        // moves to fresh storage
    text.append(u"y!");
    const SharedText hey = text.snapshot();
    text.assign(u"other");
    for (int i = 0; i < 100; ++i) // several reallocations
        text.append(u"0123456789");

    EXPECT_EQ(hello.toString(), QStringLiteral("Hello"));
    EXPECT_EQ(world.toString(), QStringLiteral("Hello, world"));
    EXPECT_EQ(hey.toString(), QStringLiteral("Hey!"));
    // Five characters of "other" plus 100 appends of 10 characters each.
    EXPECT_EQ(text.size(), 5 + 1000);
    EXPECT_TRUE(text.view().startsWith(u"other0123"));
    EXPECT_EQ(SharedText(QStringLiteral("Hey!")), hey);
    EXPECT_TRUE(SharedText().isEmpty());
    text.truncate(0);
    EXPECT_TRUE(text.snapshot().isEmpty());
}

TEST(SharedText, SnapshotsCanBeReadOnAnotherThreadWhileTheWriterAppends)
{
    // Run under the thread sanitizer this shows that readers and the writer never touch the same
    // characters.
    GrowingText text;
    std::vector<SharedText> snapshots;
    for (int i = 0; i < 200; ++i) {
        text.append(u"abc");
        snapshots.push_back(text.snapshot());
    }
    std::thread reader([&snapshots] {
        for (size_t i = 0; i < snapshots.size(); ++i)
            EXPECT_EQ(snapshots[i].size(), qsizetype(3 * (i + 1)));
        for (const SharedText& s : snapshots)
            EXPECT_TRUE(s.view().endsWith(u"abc"));
    });
    for (int i = 0; i < 2000; ++i)
        text.append(u"xyz");
    reader.join();
    // 200 appends of 3 characters happened before the reader started, and 2000 more of 3 happened
    // while it ran.
    EXPECT_EQ(text.size(), 600 + 6000);
}
