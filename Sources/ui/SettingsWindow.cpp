/*
 * Builds a separate top-level window (Qt::Window, even when it has a parent) that holds the
 * settings form from SectionPages on the given model, filling the window edge to edge.
 */
#include "ui/SettingsWindow.h"

#include "ui/SectionPages.h"

#include <QVBoxLayout>

namespace pindrel {

SettingsWindow::SettingsWindow(PindrelModel& model, QWidget* parent)
    : QWidget(parent, Qt::Window)
{
    setObjectName(QStringLiteral("settings"));
    setWindowTitle(QStringLiteral("Settings"));
    setFixedSize(620, 520);

    m_form = SectionPages::createSettingsView(model);
    m_form->setParent(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_form);
}

} // namespace pindrel
