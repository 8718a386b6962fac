#pragma once

// A model catalog a user could have, played by fake harness CLIs: Pi, OpenCode, Codex (its app
// server replaying a recorded exchange), Claude Code and Gemini CLI installed with models of their
// own, OpenCode 2, AGY and Hermes missing, and a local Ollama server with two downloaded models.
#include "support/CatalogFixture.h"
#include "support/FakeOllama.h"

#include <memory>

namespace pindrel::test {

class SampleCatalog {
public:
    SampleCatalog()
        : m_programs({HarnessKind::pi, HarnessKind::openCode, HarnessKind::codex, HarnessKind::claude, HarnessKind::gemini})
        , m_ollama({200, R"({"models":[{"name":"qwen3:4b-tool"},{"name":"llama3.2:latest"}]})", false})
    {
        m_programs.answer(QStringLiteral("pi.err"),
                          "provider   model              context  max-out  thinking  images\n"
                          "anthropic  claude-sonnet-4-5  200K     64K      yes       yes\n"
                          "openai     gpt-5              400K     128K     yes       yes\n"
                          "google     gemini-2.5-pro     1M       65.5K    yes       yes\n");
        m_programs.answer(QStringLiteral("opencode.out"), "opencode/big-pickle\nanthropic/claude-sonnet-4-5\nopenai/gpt-5\n");
        m_programs.answer(QStringLiteral("claude.out"),
                          "  --model <model>  Model for the current session. Provide an alias for the latest model "
                          "(e.g. 'sonnet' or 'opus') or a model's full name\n");
        CatalogFixture::write(m_programs.home() + QStringLiteral("/.gemini/settings.json"),
                              R"({"model":{"name":"gemini-2.5-pro"}})");
        m_programs.useOllama(m_ollama.tagsURL());
    }

    // A catalog on the fake programs, with the default time limits (the fakes answer at once).
    std::shared_ptr<HarnessCatalog> make() const
    {
        HarnessCatalog::Options options = m_programs.options();
        options.listing = {};
        options.codex = {};
        options.ollamaTimeLimit = std::chrono::seconds(20);
        return std::make_shared<HarnessCatalog>(options);
    }

    CatalogFixture& programs() { return m_programs; }

private:
    CatalogFixture m_programs;
    FakeOllama m_ollama;
};

} // namespace pindrel::test
