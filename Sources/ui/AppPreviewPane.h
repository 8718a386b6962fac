#pragma once

#include "workspace/WorkspaceAppDescriptor.h"

#include <QWidget>

#include <functional>

class QLabel;
class QVBoxLayout;

namespace pindrel {

class LocalAppWebView;
class PindrelModel;

// Runs one published app inside the application: a bar with the app's name and its controls above
// the app's confined web view, or "App Cannot Run" when the app has no "index.html".
//
// Two variants. The library variant (the Apps library's detail) offers "Edit in Chat" and a menu
// with "Show Files in File Manager"; the embedded variant (beside or over a chat) offers "Open in
// Apps" and "Close preview", which turns the selected chat's preview off. Both have "Reload", which
// discards the web view and makes a new one: a fresh load with empty storage.
//
// The pane keeps one piece of state, its reload counter; a host that wants a fresh pane (after a
// republish) makes a new one. It never rescans the apps.
class AppPreviewPane : public QWidget {
    Q_OBJECT
public:
    AppPreviewPane(PindrelModel& model, const WorkspaceAppDescriptor& app, bool embedded = false,
                   QWidget* parent = nullptr);

    const WorkspaceAppDescriptor& app() const { return m_app; }
    bool isEmbedded() const { return m_embedded; }

    // Shows another app in this pane: its name in the bar and its page loaded into the same web view
    // (the counter keeps its value).
    void setApp(const WorkspaceAppDescriptor& app);

    // How often the preview was reloaded since the pane was made.
    int previewRevision() const { return m_previewRevision; }
    void reload();

    // The app's web view; null while the app cannot run.
    LocalAppWebView* webView() const { return m_webView; }

    // What "Show Files in File Manager" calls with the app's folder; by default the desktop's reveal.
    using Revealer = std::function<void(const QString& path)>;
    void setRevealer(Revealer revealer) { m_revealer = std::move(revealer); }

private:
    void addControls(QLayout& bar);
    void showContent();

    PindrelModel& m_model;
    WorkspaceAppDescriptor m_app;
    const bool m_embedded;
    int m_previewRevision = 0;
    QLabel* m_title = nullptr;
    QVBoxLayout* m_column = nullptr;
    QWidget* m_content = nullptr;
    LocalAppWebView* m_webView = nullptr;
    Revealer m_revealer;
};

} // namespace pindrel
