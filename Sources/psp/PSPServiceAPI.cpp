// The handheld API under "/psp/v1/": the router, the two open documents, pairing, the listings,
// conversations, prompts and runs. Everything here runs on the service queue.
#include "psp/PSPService.h"

#include "common/HarnessKind.h"
#include "platform/SecureRandom.h"
#include "platform/Graphemes.h"
#include "psp/PSPText.h"
#include "psp/PSPTransport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <cstring>
#include <limits>
#include <dirent.h>
#include <sys/stat.h>

namespace pindrel {

namespace {

// Items per listing page; the capabilities document advertises the same number as maxPageItems.
constexpr int pageItems = 12;
// Events one poll of a run returns at most, counted before any are dropped to fit the answer size.
constexpr int pollItems = 8;
// A body larger than this many UTF-8 bytes is refused in dispatch before any route is looked at.
constexpr int maximumBodyBytes = 8192;
constexpr int maximumPromptBytes = 2048;
// Lifetimes passed to PSPDate::adding and reported to the handheld as expiresIn: an open
// pairing's, then a paired device's token.
constexpr int pairLifetime = 120;
constexpr int deviceLifetime = 2'592'000;
// At most eight unexpired pairings may wait for the host at once; a ninth start is refused with
// PAIR_RATE_LIMIT.
constexpr int maximumPairs = 8;
// A peer may start five pairings in one window; the window is measured in PSPDate seconds from
// that peer's first attempt and does not slide with later attempts.
constexpr int attemptsPerWindow = 5;
constexpr int attemptWindow = 60;
// Caps the peers rateAllowed tracks, so many addresses cannot grow the attempt table without
// bound.
constexpr int maximumPeers = 128;
// A device holding this many conversations gets ROUTE_UNAVAILABLE when it asks for another.
constexpr int conversationsPerDevice = 100;
// The largest body the gateway sends; a longer answer would reach the client as a failure.
constexpr qsizetype maximumAnswerBytes = PSPTransport::maximumResponseBytes;

// Shared by the start answer and every confirm that finds the pairing not yet approved.
const QString waitingForPairingLabel = QStringLiteral("Approve pairing on the Mac");

// Every error answer carries its code twice, as the machine-readable error and as the label the
// handheld displays.
CompanionHTTPResponse error(int status, const QString& code)
{
    return CompanionHTTPResponse::json(status, QJsonObject{{QStringLiteral("error"), code}, {QStringLiteral("label"), code}});
}

// The request body as a JSON object; anything else (empty, not JSON, an array, a scalar) is none.
std::optional<QJsonObject> object(const QString& body)
{
    // A parse failure gives a null document, which is not an object, so malformed text ends up as
    // none, like an array or a scalar.
    const QJsonDocument document = QJsonDocument::fromJson(body.toUtf8());
    if (!document.isObject())
        return std::nullopt;
    return document.object();
}

// A member of the body that is a string; none when the body or the member is missing or of another type.
std::optional<QString> stringMember(const std::optional<QJsonObject>& body, const char* name)
{
    if (!body)
        return std::nullopt;
    // A missing key yields an undefined value, which fails the string check below just as a number
    // or null would.
    const QJsonValue value = body->value(QLatin1String(name));
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

// Fills `count` bytes from the secure random source as lower-case hexadecimal.
QString token()
{
    // 32 random bytes give 64 hex characters; the bearer handed to a newly paired device.
    return QString::fromLatin1(secureRandomBytes(32).toHex());
}

// Six decimal digits, every code equally likely: a 32-bit draw outside the largest multiple of
// 1,000,000 is drawn again, so the remainder carries no bias.
QString pairingCode()
{
    constexpr uint64_t range = 1'000'000;
    // 2^32 is 4,294,967,296, whose remainder by 1,000,000 is 967,296, so the limit is
    // 4,294,000,000 and every accepted value maps onto each six-digit code exactly 4,294 times.
    constexpr uint64_t limit = (uint64_t(1) << 32) - ((uint64_t(1) << 32) % range);
    uint32_t value = 0;
    do {
        const QByteArray bytes = secureRandomBytes(sizeof value);
        std::memcpy(&value, bytes.constData(), sizeof value);
    } while (value >= limit);
    // Padded to six digits, so a draw of 42 becomes "000042".
    return QStringLiteral("%1").arg(value % range, 6, 10, QLatin1Char('0'));
}

// The name a handheld asks to be paired under, without the characters that could hide or imitate
// the code the host shows beside it: controls, format characters (direction overrides, invisible
// joiners) and line or paragraph separators.
QString displayableName(const QString& name)
{
    QString kept;
    // Walking code points rather than UTF-16 units keeps a surrogate pair together; a lone
    // surrogate falls in Other_Surrogate and is dropped.
    for (const char32_t c : name.toUcs4()) {
        switch (QChar::category(c)) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Other_Surrogate:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            continue;
        default:
            kept.append(QChar::fromUcs4(c));
        }
    }
    return kept;
}

// The "cursor" query item read as a decimal integer (a sign is allowed); -1 for anything else.
qint64 cursorOf(const QUrl& url)
{
    // With no cursor item the text stays "0", so a first request without a cursor starts at the
    // beginning.
    QString text = QStringLiteral("0");
    const QList<std::pair<QString, QString>> items = QUrlQuery(url).queryItems(QUrl::FullyDecoded);
    for (const auto& [name, value] : items) {
        if (name == QLatin1String("cursor")) {
            text = value;
            break;
        }
    }
    // The pattern rejects empty text, spaces and letters before conversion; "+12" passes and gives
    // 12, "-3" passes and gives -3, which dispatch then refuses like any negative value.
    static const QRegularExpression integer(QStringLiteral("^[+-]?[0-9]+$"));
    if (!integer.match(text).hasMatch())
        return -1;
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    // A digit string too large for 64 bits matches the pattern but fails toLongLong and becomes
    // -1.
    return ok ? value : -1;
}

qsizetype answerBytes(const QJsonObject& answer)
{
    // The answer's size as encoded by CompanionHTTPResponse::jsonText, the figure compared with
    // maximumAnswerBytes.
    return CompanionHTTPResponse::jsonText(answer).size();
}

// One page of a listing: up to 12 items from `cursor`, fewer when twelve would not fit in one answer
// (the client goes on from the returned cursor, so nothing is lost).
CompanionHTTPResponse page(const QList<QJsonObject>& items, qint64 cursor)
{
    // A cursor equal to the item count is allowed and gives an empty page with more false; only a
    // cursor past the end is an error.
    if (cursor > items.size())
        return error(400, QStringLiteral("INVALID_CURSOR"));
    const qsizetype start = qsizetype(cursor);
    // Example: 30 items and cursor 24 give items 24 to 29, returned cursor 30 and more false.
    qsizetype end = std::min<qsizetype>(start + pageItems, items.size());
    auto answer = [&](qsizetype last) {
        QJsonArray page;
        for (qsizetype i = start; i < last; ++i)
            page.append(items[i]);
        return QJsonObject{{QStringLiteral("items"), page},
                           {QStringLiteral("cursor"), last},
                           {QStringLiteral("more"), last < items.size()}};
    };
    QJsonObject result = answer(end);
    // Drops one item at a time from the end until the encoded page fits, never going below one
    // item; the returned cursor then points at the first item left out.
    while (end > start + 1 && answerBytes(result) > maximumAnswerBytes)
        result = answer(--end);
    return CompanionHTTPResponse::json(200, result);
}

QString harnessLabel(const AIModelOption& option)
{
    // The route's label is its harness's display name and the option's name joined by a middle
    // dot.
    return HarnessKinds::displayName(option.harness) + QStringLiteral(" · ") + option.name;
}

} // namespace

void PSPService::handle(const CompanionHTTPRequest& request, const QString& peer, Responder respond)
{
    const QString from = peer.isEmpty() ? QStringLiteral("local") : peer;
    // The closure holds only a weak reference, so a queued request does not keep the service
    // alive; if the service is gone by the time it runs, the client gets STORAGE_UNAVAILABLE.
    const bool queued = m_queue->post([weak = weak_from_this(), request, from, respond] {
        auto self = weak.lock();
        respond(self ? self->dispatch(request, from) : error(503, QStringLiteral("STORAGE_UNAVAILABLE")));
    });
    // When the queue refuses the work, the answer is given at once on the caller's thread instead
    // of on the queue.
    if (!queued)
        respond(error(503, QStringLiteral("STORAGE_UNAVAILABLE")));
}

CompanionHTTPResponse PSPService::dispatch(const CompanionHTTPRequest& request, const QString& peer)
{
    // Once the state file is unusable, every route, the open ones included, answers 503.
    if (!m_storageHealthy)
        return error(503, QStringLiteral("STORAGE_UNAVAILABLE"));

    // An invalid URL leaves the path empty, which fails the prefix check below and gives
    // INVALID_REQUEST.
    const QUrl url(request.path, QUrl::StrictMode);
    const QString path = url.isValid() ? url.path(QUrl::FullyDecoded) : QString();
    // Segments of "/psp/v1/runs/<id>/cancel" are psp, v1, runs, <id> and cancel; the item routes
    // below index them from 2.
    const QStringList segments = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const QString method = request.method.toUpper();
    const bool get = method == QLatin1String("GET");
    const bool post = method == QLatin1String("POST");

    if (!path.startsWith(QLatin1String("/psp/v1/")))
        return error(400, QStringLiteral("INVALID_REQUEST"));
    // The body limit applies to every route, including status and capabilities.
    if (PSPText::utf8Size(request.body) > maximumBodyBytes)
        return error(400, QStringLiteral("INVALID_REQUEST"));

    // Status and capabilities answer without authentication and without looking at the body.
    if (get && path == QLatin1String("/psp/v1/status")) {
        return CompanionHTTPResponse::json(200, QJsonObject{{QStringLiteral("status"), QStringLiteral("ok")},
                                                            {QStringLiteral("protocol"), 1},
                                                            {QStringLiteral("platform"), QStringLiteral("macos")},
                                                            {QStringLiteral("label"), QStringLiteral("Pindrel Mac")},
                                                            {QStringLiteral("secure"), true}});
    }
    if (get && path == QLatin1String("/psp/v1/capabilities")) {
        return CompanionHTTPResponse::json(200, QJsonObject{{QStringLiteral("protocol"), 1},
                                                            {QStringLiteral("tlsRequired"), true},
                                                            {QStringLiteral("hostApprovalRequired"), true},
                                                            {QStringLiteral("chat"), true},
                                                            {QStringLiteral("apps"), true},
                                                            {QStringLiteral("shell"), false},
                                                            {QStringLiteral("maxPromptBytes"), maximumPromptBytes},
                                                            {QStringLiteral("maxPageItems"), pageItems},
                                                            {QStringLiteral("pollIntervalMs"), 2000},
                                                            {QStringLiteral("liveEvents"), true}});
    }

    // Parsed once here; pairing and the POST routes below receive the same optional object.
    const std::optional<QJsonObject> body = object(request.body);
    if (post && path == QLatin1String("/psp/v1/pair/start"))
        return startPairing(body, peer);
    if (post && path == QLatin1String("/psp/v1/pair/confirm"))
        return confirmPairing(body);

    // Every route below this point needs a live device token; the device id it yields scopes every
    // lookup that follows.
    const std::optional<QString> device = authenticate(request);
    if (!device)
        return error(401, QStringLiteral("UNPAIRED"));
    // Revocation acts on the device that sent the token, so a device can only withdraw itself.
    if (post && path == QLatin1String("/psp/v1/pair/revoke")) {
        revokeOwner(*device);
        return CompanionHTTPResponse::json(200, QJsonObject{{QStringLiteral("label"), QStringLiteral("Device revoked")}});
    }

    // The cursor is checked for every authenticated route, so even a POST with a bad cursor query
    // item is refused.
    const qint64 cursor = cursorOf(url);
    if (cursor < 0)
        return error(400, QStringLiteral("INVALID_CURSOR"));

    if (get && path == QLatin1String("/psp/v1/models"))
        return listModels(cursor);
    if (get && path == QLatin1String("/psp/v1/machines")) {
        return page({QJsonObject{{QStringLiteral("id"), QStringLiteral("local-mac")},
                                 {QStringLiteral("label"), QStringLiteral("This Mac")},
                                 {QStringLiteral("platform"), QStringLiteral("macos")},
                                 {QStringLiteral("state"), QStringLiteral("online")}}},
                    cursor);
    }
    if (get && path == QLatin1String("/psp/v1/apps"))
        return listApps(cursor);
    if (get && path == QLatin1String("/psp/v1/conversations"))
        return listConversations(*device, cursor);
    if (post && path == QLatin1String("/psp/v1/conversations"))
        return createConversation(*device, body);
    if (get && path == QLatin1String("/psp/v1/runs"))
        return listRuns(*device, cursor);

    if (segments.size() >= 4 && segments[2] == QLatin1String("conversations")) {
        const auto conversation = m_state.conversations.constFind(segments[3]);
        // A conversation owned by another device falls through to NOT_FOUND, the same answer as an
        // unknown id.
        if (conversation != m_state.conversations.cend() && conversation->owner == *device) {
            if (get && segments.size() == 4)
                return conversationDetail(*conversation);
            if (post && segments.size() == 5 && segments[4] == QLatin1String("messages"))
                return postMessage(*device, conversation->id, body);
        }
    }
    if (segments.size() >= 4 && segments[2] == QLatin1String("runs")) {
        const auto run = m_state.runs.constFind(segments[3]);
        // As with conversations, another device's run is answered as not found.
        if (run != m_state.runs.cend() && run->owner == *device) {
            if (get && segments.size() == 4)
                return pollRun(*run, cursor);
            if (post && segments.size() == 5 && segments[4] == QLatin1String("cancel"))
                return cancelRun(run->id);
        }
    }
    return error(404, QStringLiteral("NOT_FOUND"));
}

bool PSPService::rateAllowed(const QString& peer)
{
    const PSPDate current = now();
    // Entries whose first attempt is a full window old are dropped first, so a peer's count starts
    // again at one after 60 seconds.
    m_attempts.removeIf([&](const auto& entry) { return current.seconds - entry.value().first.seconds >= attemptWindow; });
    const Attempts entry = m_attempts.value(peer, Attempts{current, 0});
    // The attempt is recorded even when it is about to be refused, so repeated refusals keep the
    // window's count high.
    m_attempts.insert(peer, Attempts{entry.first, entry.count + 1});
    // Example: the sixth start within the window sees a previous count of five and is refused; a
    // new peer is refused once the table, with it included, reaches 128 entries.
    return entry.count < attemptsPerWindow && m_attempts.size() < maximumPeers;
}

std::optional<QString> PSPService::authenticate(const CompanionHTTPRequest& request) const
{
    // A missing header reads as empty and fails the prefix check.
    const QString value = request.header(QStringLiteral("authorization")).value_or(QString());
    if (!value.startsWith(QLatin1String("Bearer ")))
        return std::nullopt;
    // Only the SHA-256 of the token is stored, so the seven characters of "Bearer " are cut off
    // and the remainder is hashed for the comparison.
    const QString digest = PSPText::sha256Hex(QStringView(value).sliced(7));
    const PSPDate current = now();
    for (const Device& device : m_state.devices) {
        // A device whose expiry is not strictly later than now no longer authenticates, though its
        // record stays in the state.
        if (device.tokenHash == digest && device.expiresAt > current)
            return device.id;
    }
    return std::nullopt;
}

CompanionHTTPResponse PSPService::startPairing(const std::optional<QJsonObject>& body, const QString& peer)
{
    // The attempt counts before anything is looked at, so refused and malformed requests count too.
    if (!rateAllowed(peer))
        return error(429, QStringLiteral("PAIR_RATE_LIMIT"));
    // Control and format characters are removed before the size is measured, so a name made only
    // of them counts as empty and is refused.
    const std::optional<QString> rawName = stringMember(body, "name");
    const QString name = rawName ? displayableName(*rawName) : QString();
    const qsizetype nameBytes = PSPText::utf8Size(name);
    // A bad name, a bad secret and a full pairing table all answer PAIR_RATE_LIMIT, the same as a
    // real rate refusal.
    if (nameBytes < 1 || nameBytes > 64)
        return error(429, QStringLiteral("PAIR_RATE_LIMIT"));
    const std::optional<QString> secret = stringMember(body, "secret");
    if (!secret || !PSPText::isValidRequestID(*secret))
        return error(429, QStringLiteral("PAIR_RATE_LIMIT"));

    const PSPDate current = now();
    // Expired pairings are pruned here, before the limit is counted, so stale ones never block new
    // starts.
    m_pairs.removeIf([&](const auto& entry) { return !(entry.value().expires > current); });
    if (m_pairs.size() >= maximumPairs)
        return error(429, QStringLiteral("PAIR_RATE_LIMIT"));

    Pair pair;
    pair.id = secureRandomUUIDText().toLower();
    pair.code = pairingCode();
    // Only a hash of the secret is kept; confirm must present the same secret to claim the token.
    pair.secretHash = PSPText::sha256Hex(*secret);
    pair.name = name;
    pair.expires = current.adding(pairLifetime);
    m_pairs.insert(pair.id, pair);
    // The host's screens learn of the new pairing so the user can compare the code and approve it.
    notifyChange();
    return CompanionHTTPResponse::json(202, QJsonObject{{QStringLiteral("id"), pair.id},
                                                        {QStringLiteral("code"), pair.code},
                                                        {QStringLiteral("label"), waitingForPairingLabel},
                                                        {QStringLiteral("expiresIn"), pairLifetime}});
}

CompanionHTTPResponse PSPService::confirmPairing(const std::optional<QJsonObject>& body)
{
    // Every refusal gives the same answer: a wrong secret cannot be told from an expired pairing.
    const std::optional<QString> id = stringMember(body, "id");
    const std::optional<QString> secret = stringMember(body, "secret");
    if (!id || !secret)
        return error(401, QStringLiteral("PAIR_EXPIRED"));
    // The pairing id becomes the device id, so confirming again after approval replaces that
    // device's record and token.
    const auto pair = m_pairs.constFind(*id);
    if (pair == m_pairs.cend() || !(pair->expires > now()) || PSPText::sha256Hex(*secret) != pair->secretHash)
        return error(401, QStringLiteral("PAIR_EXPIRED"));
    // The approved flag is set by the host through decide(); until then each confirm returns 202
    // and the handheld keeps asking.
    if (!pair->approved) {
        return CompanionHTTPResponse::json(202, QJsonObject{{QStringLiteral("state"), PSPRunState::waitingApproval},
                                                            {QStringLiteral("label"), waitingForPairingLabel}});
    }
    const QString bearer = token();
    // The previous record, if any, is kept so a failed save can restore it and leave the state
    // exactly as it was.
    const std::optional<Device> replaced = m_state.devices.contains(*id) ? std::optional(m_state.devices.value(*id)) : std::nullopt;
    m_state.devices.insert(*id, Device{*id, pair->name, PSPText::sha256Hex(bearer), now().adding(deviceLifetime)});
    if (!persist()) {
        if (replaced)
            m_state.devices.insert(*id, *replaced);
        else
            m_state.devices.remove(*id);
        return error(503, QStringLiteral("STORAGE_UNAVAILABLE"));
    }
    // The pairing is only consumed after the save succeeded, so a storage failure leaves it open
    // for another confirm.
    m_pairs.remove(*id);
    notifyChange();
    return CompanionHTTPResponse::json(200, QJsonObject{{QStringLiteral("id"), *id},
                                                        {QStringLiteral("token"), bearer},
                                                        {QStringLiteral("label"), QStringLiteral("Paired")},
                                                        {QStringLiteral("expiresIn"), deviceLifetime}});
}

CompanionHTTPResponse PSPService::listModels(qint64 cursor) const
{
    QList<AIModelOption> options = m_options;
    // A stable sort by route id in PSPText text order, so equal ids keep the order the options
    // were offered in.
    std::stable_sort(options.begin(), options.end(), [](const AIModelOption& a, const AIModelOption& b) {
        return PSPText::lessInTextOrder(a.routeID(), b.routeID());
    });
    QList<QJsonObject> items;
    for (const AIModelOption& option : std::as_const(options)) {
        items.append(QJsonObject{{QStringLiteral("id"), option.routeID()},
                                 {QStringLiteral("label"), firstGraphemes(harnessLabel(option), 96)},
                                 {QStringLiteral("harnessId"), HarnessKinds::rawValue(option.harness)},
                                 {QStringLiteral("providerId"), option.providerID},
                                 {QStringLiteral("modelId"), option.modelID.value_or(QString())},
                                 {QStringLiteral("machineId"), QStringLiteral("local-mac")},
                                 {QStringLiteral("connectionId"), QStringLiteral("local")},
                                 {QStringLiteral("variantId"), QString()}});
    }
    return page(items, cursor);
}

CompanionHTTPResponse PSPService::listApps(qint64 cursor) const
{
    QList<QJsonObject> items;
    const QByteArray folder = QFile::encodeName(m_workspaceFolder + QStringLiteral("/apps"));
    // A missing or unreadable apps folder gives an empty listing rather than an error.
    if (DIR* directory = ::opendir(folder.constData())) {
        // The first 1,000 visible entries in the order the file system gives them, then only real
        // folders (a link to a folder is left out).
        int looked = 0;
        while (looked < 1000) {
            const dirent* entry = ::readdir(directory);
            if (!entry)
                break;
            const QByteArray name(entry->d_name);
            // Names starting with a dot are skipped and do not count toward the 1,000 entries
            // looked at.
            if (name.startsWith('.'))
                continue;
            ++looked;
            const QByteArray path = folder + '/' + name;
            struct stat info;
            // lstat does not follow links, so a link to a folder is not a directory here and is
            // skipped.
            if (::lstat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode))
                continue;
            struct stat index;
            // stat follows links, so an index.html that is a link to an existing file still marks
            // the app as source_available.
            const bool hasIndex = ::stat((path + "/index.html").constData(), &index) == 0;
            const QString id = QFile::decodeName(name);
            items.append(QJsonObject{{QStringLiteral("id"), id},
                                     {QStringLiteral("label"), firstGraphemes(id, 64)},
                                     {QStringLiteral("state"), hasIndex ? QStringLiteral("source_available") : QStringLiteral("workspace")}});
        }
        ::closedir(directory);
    }
    // Sorted after reading, since readdir's order is whatever the file system gives; pages then
    // follow text order.
    std::sort(items.begin(), items.end(), [](const QJsonObject& a, const QJsonObject& b) {
        return PSPText::lessInTextOrder(a.value(QLatin1String("id")).toString(), b.value(QLatin1String("id")).toString());
    });
    return page(items, cursor);
}

CompanionHTTPResponse PSPService::listConversations(const QString& device, qint64 cursor) const
{
    QList<const Conversation*> owned;
    for (const Conversation& conversation : m_state.conversations) {
        if (conversation.owner == device)
            owned.append(&conversation);
    }
    // Newest first; without a time a conversation counts as the oldest; then by id.
    std::sort(owned.begin(), owned.end(), [](const Conversation* a, const Conversation* b) {
        // A missing time becomes minus infinity, so such conversations sort after every dated one.
        const double left = a->updatedAt ? a->updatedAt->seconds : -std::numeric_limits<double>::infinity();
        const double right = b->updatedAt ? b->updatedAt->seconds : -std::numeric_limits<double>::infinity();
        if (left != right)
            return left > right;
        // Equal times fall back to id order, which keeps the order fixed between page requests.
        return PSPText::lessInTextOrder(a->id, b->id);
    });
    QList<QJsonObject> items;
    for (const Conversation* conversation : std::as_const(owned)) {
        items.append(QJsonObject{{QStringLiteral("id"), conversation->id},
                                 {QStringLiteral("label"), conversation->label},
                                 {QStringLiteral("routeId"), conversation->route},
                                 {QStringLiteral("state"), conversation->activeRun ? QStringLiteral("busy") : QStringLiteral("idle")}});
    }
    return page(items, cursor);
}

CompanionHTTPResponse PSPService::createConversation(const QString& device, const std::optional<QJsonObject>& body)
{
    const std::optional<QString> route = stringMember(body, "routeId");
    const std::optional<QString> requestID = stringMember(body, "requestId");
    if (!route || !requestID || !PSPText::isValidRequestID(*requestID))
        return error(400, QStringLiteral("INVALID_REQUEST"));
    // Request ids are scoped per device, so two devices may use the same request id without
    // colliding.
    const QString key = device + QLatin1Char(':') + *requestID;

    // A repeat is answered from the first result, before any limit.
    if (const auto made = m_state.creations.constFind(key); made != m_state.creations.cend()) {
        const auto existing = m_state.conversations.constFind(*made);
        if (existing != m_state.conversations.cend()) {
            // The same request id with a different route is a conflict, not a new conversation.
            if (existing->route != *route)
                return error(409, QStringLiteral("IDEMPOTENCY_CONFLICT"));
            return CompanionHTTPResponse::json(200, QJsonObject{{QStringLiteral("id"), existing->id},
                                                                {QStringLiteral("label"), existing->label},
                                                                {QStringLiteral("routeId"), existing->route}});
        }
    }
    // The route must be one of the options currently offered, which refreshModels() can change.
    const bool offered = std::any_of(m_options.cbegin(), m_options.cend(), [&](const AIModelOption& o) { return o.routeID() == *route; });
    if (!offered)
        return error(409, QStringLiteral("ROUTE_UNAVAILABLE"));
    const auto owned = std::count_if(m_state.conversations.cbegin(), m_state.conversations.cend(),
                                     [&](const Conversation& c) { return c.owner == device; });
    if (owned >= conversationsPerDevice)
        return error(409, QStringLiteral("ROUTE_UNAVAILABLE"));

    Conversation conversation;
    conversation.id = secureRandomUUIDText().toLower();
    conversation.owner = device;
    // A missing or non-string label becomes "PSP Chat"; either way it is cut to 64 graphemes.
    conversation.label = firstGraphemes(stringMember(body, "label").value_or(QStringLiteral("PSP Chat")), 64);
    conversation.route = *route;
    conversation.updatedAt = now();
    // A creation record can point at a conversation no longer in the state; that record is
    // replaced, and restored should the save fail.
    const std::optional<QString> previousCreation = m_state.creations.contains(key) ? std::optional(m_state.creations.value(key)) : std::nullopt;
    m_state.conversations.insert(conversation.id, conversation);
    m_state.creations.insert(key, conversation.id);
    if (!persist()) {
        m_state.conversations.remove(conversation.id);
        if (previousCreation)
            m_state.creations.insert(key, *previousCreation);
        else
            m_state.creations.remove(key);
        return error(503, QStringLiteral("STORAGE_UNAVAILABLE"));
    }
    return CompanionHTTPResponse::json(201, QJsonObject{{QStringLiteral("id"), conversation.id},
                                                        {QStringLiteral("label"), conversation.label},
                                                        {QStringLiteral("routeId"), conversation.route}});
}

CompanionHTTPResponse PSPService::listRuns(const QString& device, qint64 cursor) const
{
    QList<const Run*> owned;
    for (const Run& run : m_state.runs) {
        if (run.owner == device)
            owned.append(&run);
    }
    // Listed by id in text order; ids are random UUIDs, so this is a fixed order but not one by
    // time.
    std::sort(owned.begin(), owned.end(), [](const Run* a, const Run* b) { return PSPText::lessInTextOrder(a->id, b->id); });
    QList<QJsonObject> items;
    for (const Run* run : std::as_const(owned)) {
        items.append(QJsonObject{{QStringLiteral("id"), run->id},
                                 {QStringLiteral("label"), firstGraphemes(run->prompt, 64)},
                                 {QStringLiteral("state"), run->state},
                                 {QStringLiteral("conversationId"), run->conversation}});
    }
    return page(items, cursor);
}

CompanionHTTPResponse PSPService::conversationDetail(const Conversation& conversation) const
{
    // Only the newest 8 messages are shown, each cut to its last 512 graphemes.
    const qsizetype first = std::max<qsizetype>(0, conversation.messages.size() - 8);
    QJsonArray items;
    for (qsizetype i = first; i < conversation.messages.size(); ++i) {
        const Message& message = conversation.messages[i];
        items.append(QJsonObject{{QStringLiteral("role"), message.role},
                                 {QStringLiteral("text"), lastGraphemes(message.text, 512)}});
    }
    auto answer = [&] {
        return QJsonObject{{QStringLiteral("id"), conversation.id},
                           {QStringLiteral("label"), conversation.label},
                           {QStringLiteral("routeId"), conversation.route},
                           {QStringLiteral("runId"), conversation.activeRun.value_or(QString())},
                           {QStringLiteral("items"), items}};
    };
    // Long texts of wide characters could make the answer larger than the gateway sends: the oldest
    // messages are left out until it fits.
    QJsonObject result = answer();
    // At least one message is always kept, even if the answer stays too large.
    while (items.size() > 1 && answerBytes(result) > maximumAnswerBytes) {
        items.removeFirst();
        result = answer();
    }
    return CompanionHTTPResponse::json(200, result);
}

CompanionHTTPResponse PSPService::postMessage(const QString& device, QString conversationID, const std::optional<QJsonObject>& body)
{
    const std::optional<QString> text = stringMember(body, "text");
    // Blank text and prompts over 2,048 UTF-8 bytes are refused before the request id is read.
    if (!text || PSPText::isBlank(*text) || PSPText::utf8Size(*text) > maximumPromptBytes)
        return error(400, QStringLiteral("INVALID_REQUEST"));
    const std::optional<QString> requestID = stringMember(body, "requestId");
    if (!requestID || !PSPText::isValidRequestID(*requestID))
        return error(400, QStringLiteral("INVALID_REQUEST"));

    // A repeat is matched on device, conversation and request id together and answered with the
    // run's current state, before the busy and route checks.
    for (const Run& run : std::as_const(m_state.runs)) {
        if (run.owner == device && run.conversation == conversationID && run.requestID == *requestID) {
            if (run.prompt != *text)
                return error(409, QStringLiteral("IDEMPOTENCY_CONFLICT"));
            return CompanionHTTPResponse::json(202, QJsonObject{{QStringLiteral("id"), run.id},
                                                                {QStringLiteral("state"), run.state},
                                                                {QStringLiteral("label"), QStringLiteral("Operation already accepted")}});
        }
    }
    // The conversation exists and belongs to the device, as checked in dispatch, so operator[]
    // finds it.
    const Conversation& conversation = m_state.conversations[conversationID];
    // Only one run per conversation may be live; its id stays in activeRun until the run ends.
    if (conversation.activeRun)
        return error(409, QStringLiteral("RUN_BUSY"));
    const bool offered = std::any_of(m_options.cbegin(), m_options.cend(), [&](const AIModelOption& o) { return o.routeID() == conversation.route; });
    if (!offered)
        return error(409, QStringLiteral("ROUTE_UNAVAILABLE"));

    // The whole state is copied first so a failed save also undoes the runs makeRoomForRun
    // removed.
    const State before = m_state;
    if (!makeRoomForRun(false))
        return error(409, QStringLiteral("ROUTE_UNAVAILABLE"));
    Run run;
    run.id = secureRandomUUIDText().toLower();
    run.conversation = conversationID;
    run.owner = device;
    run.requestID = *requestID;
    run.prompt = *text;
    run.state = PSPRunState::waitingApproval;
    m_state.runs.insert(run.id, run);
    // Marking the conversation busy here makes a second prompt get RUN_BUSY until this run
    // finishes.
    m_state.conversations[conversationID].activeRun = run.id;
    append(run.id, PSPEventKind::phase, QStringLiteral("Waiting for approval on the Mac"));
    if (!persist()) {
        m_state = before;
        return error(503, QStringLiteral("STORAGE_UNAVAILABLE"));
    }
    // The host is told after the save, so the approval notice only appears for a run that was
    // stored.
    notifyChange();
    return CompanionHTTPResponse::json(202, QJsonObject{{QStringLiteral("id"), run.id},
                                                        {QStringLiteral("state"), PSPRunState::waitingApproval},
                                                        {QStringLiteral("label"), QStringLiteral("Waiting for host approval")}});
}

CompanionHTTPResponse PSPService::pollRun(const Run& run, qint64 cursor) const
{
    QList<const Event*> fresh;
    for (const Event& event : run.events) {
        // Events newer than the cursor are taken in log order, at most 8 of them; later ones wait
        // for the next poll.
        if (event.seq > cursor && fresh.size() < pollItems)
            fresh.append(&event);
    }
    // An empty log counts its oldest as 1, so any cursor of 0 or more gives no reset.
    const int64_t oldest = run.events.isEmpty() ? 1 : run.events.first().seq;
    QString snapshot = lastGraphemes(run.output, snapshotCharacters);
    // The label shows the newest event's text, or the run's state when the log is empty.
    QString label = run.events.isEmpty() ? run.state : run.events.last().text;
    std::optional<QString> firstItemText;

    auto answer = [&](qsizetype count) {
        QJsonArray items;
        for (qsizetype i = 0; i < count; ++i) {
            const Event& event = *fresh[i];
            items.append(QJsonObject{{QStringLiteral("seq"), qint64(event.seq)},
                                     {QStringLiteral("kind"), event.kind},
                                     {QStringLiteral("text"), i == 0 && firstItemText ? *firstItemText : event.text}});
        }
        // With no new events the cursor stays where the client was, or moves to lastSeq if that is
        // further; it never goes back.
        const qint64 next = count > 0 ? fresh[count - 1]->seq : std::max<qint64>(cursor, run.lastSeq);
        return QJsonObject{{QStringLiteral("id"), run.id},
                           {QStringLiteral("state"), run.state},
                           {QStringLiteral("label"), label},
                           {QStringLiteral("cursor"), next},
                           {QStringLiteral("more"), count > 0 && fresh[count - 1]->seq < run.lastSeq},
                           {QStringLiteral("reset"), cursor < oldest - 1},
                           {QStringLiteral("snapshot"), snapshot},
                           {QStringLiteral("items"), items}};
    };
    // A page of eight long events of wide characters, with the snapshot, can exceed what the gateway
    // sends: fewer events go in the answer (the cursor tells the client where to go on). Should even
    // one event not fit, the snapshot, then the label, then that event's text are shortened for this
    // answer only.
    qsizetype count = fresh.size();
    QJsonObject result = answer(count);
    // First the number of events shrinks, one at a time, down to a single event.
    while (count > 1 && answerBytes(result) > maximumAnswerBytes)
        result = answer(--count);
    auto shorten = [&](QString& text, bool keepEnd) {
        while (!text.isEmpty() && answerBytes(result) > maximumAnswerBytes) {
            const qsizetype characters = graphemePieces(text, 1).size();
            // Each pass keeps half the graphemes; the end of the snapshot, the start of the label
            // and of the event text, until the answer fits or the text is empty.
            text = keepEnd ? lastGraphemes(text, characters / 2) : firstGraphemes(text, characters / 2);
            result = answer(count);
        }
    };
    shorten(snapshot, true);
    shorten(label, false);
    // By this point count is at most one, so only the first item's text is shortened, leaving the
    // stored event unchanged.
    if (count > 0 && answerBytes(result) > maximumAnswerBytes) {
        firstItemText = fresh[0]->text;
        shorten(*firstItemText, false);
    }
    return CompanionHTTPResponse::json(200, result);
}

CompanionHTTPResponse PSPService::cancelRun(QString runID)
{
    // The run exists and belongs to the device, as checked in dispatch.
    Run& run = m_state.runs[runID];
    // A waiting run is ended at once; a running one is only flagged here, and runs in any other
    // state are left as they are.
    if (run.state == PSPRunState::waitingApproval)
        finish(runID, PSPRunState::cancelled, QStringLiteral("Prompt withdrawn before execution."));
    else if (run.state == PSPRunState::running)
        run.cancelRequested = true;
    persist();
    notifyChange();
    // The run is read again after finish() has changed it, so the answer reports the state as it
    // now stands.
    const Run& after = m_state.runs[runID];
    return CompanionHTTPResponse::json(202, QJsonObject{{QStringLiteral("id"), runID},
                                                        {QStringLiteral("label"), QStringLiteral("Cancellation requested")},
                                                        {QStringLiteral("state"), after.state}});
}

} // namespace pindrel
