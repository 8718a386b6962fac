#include <gtest/gtest.h>

#include <QNetworkInterface>

// The integration programs run real coding-agent CLIs; they must have no way out but loopback.
TEST(LoopbackOnly, OnlyTheLoopbackInterfaceIsUp)
{
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        if (interface.flags().testFlag(QNetworkInterface::IsUp)) {
            EXPECT_TRUE(interface.flags().testFlag(QNetworkInterface::IsLoopBack)) << interface.name().toStdString();
        }
    }
}
