/*
 * Turns a client's text frame into one typed message or a refusal with its reason, and builds the
 * JSON objects and UTF-8 frames the node sends. parse_client_frame decodes the JSON, picks a
 * branch by the text "type" and returns at the first field that fails, so a known message that
 * comes out has passed the checks of its type and has its peer ids in lower case. The builders
 * only shape objects; frame_of encodes one compactly and counts its length, which the sender
 * compares with the frame limit. Nothing here keeps state between calls.
 */
#include "protocol.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace node {

namespace {

// Only ASCII digits and letters pass. The length is compared first, so 63 digits where 64 are
// wanted fail before any is looked at.
bool is_hex(const QString& text, qsizetype length) {
    if (text.size() != length) return false;
    for (QChar c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

}  // namespace

bool is_peer_id(const QString& text) { return is_hex(text, 64); }

namespace {

Parsed refuse(const QString& problem) { return Parsed{std::nullopt, problem}; }
Parsed accept(ClientMessage m) { return Parsed{std::move(m), {}}; }

Parsed parse_register(const QJsonObject& o) {
    const QJsonValue peer = o.value("peerId"), name = o.value("displayName"), device = o.value("deviceId");
    if (!peer.isString() || !is_peer_id(peer.toString())) return refuse("register without a valid peerId");
    // isString() has to come first: toString() gives an empty string for any other JSON type, and
    // an empty name is accepted here. The limit counts UTF-16 units, not visible characters.
    if (!name.isString() || name.toString().size() > kMaxDisplayNameChars) return refuse("register without a valid displayName");
    if (!device.isString() || device.toString().isEmpty() || device.toString().size() > kMaxDeviceIdChars)
        return refuse("register without a valid deviceId");
    const QJsonValue version = o.value("protocolVersion");
    // A missing version is accepted. toInt(-1) turns text, or a number such as 2.5, into -1, so
    // these are refused just as 1 or 3 is.
    if (!version.isUndefined() && version.toInt(-1) != kProtocolVersion)
        return refuse(QStringLiteral("register with unsupported protocolVersion"));
    // A position the node cannot use costs the peer its place on the map,
    // not its registration.
    return accept(Register{peer.toString().toLower(), name.toString(), device.toString(), geo_from_json(o.value("geo"))});
}

Parsed parse_signal(const QJsonObject& o) {
    const QJsonValue target = o.value("targetPeerId"), payload = o.value("payload");
    if (!target.isString() || !is_peer_id(target.toString())) return refuse("signal without a valid targetPeerId");
    if (!payload.isObject() || !payload.toObject().value("type").isString()) return refuse("signal without a payload type");
    Signal s{target.toString().toLower(), payload.toObject(), std::nullopt};
    // contains() tells a missing key from an explicit null: without the key the relay picks the
    // device, while a null is refused as not being text.
    if (o.contains("targetDeviceId")) {
        const QJsonValue device = o.value("targetDeviceId");
        if (!device.isString() || device.toString().isEmpty() || device.toString().size() > kMaxDeviceIdChars)
            return refuse("signal with an invalid targetDeviceId");
        s.target_device = device.toString();
    }
    return accept(s);
}

}  // namespace

Parsed parse_client_frame(const QString& text) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) return refuse(QStringLiteral("invalid JSON (%1)").arg(error.errorString()));
    // An array such as [1] parses without an error, so the top level needs its own check.
    if (!doc.isObject()) return refuse("frame is not a JSON object");
    const QJsonObject o = doc.object();
    const QJsonValue type_value = o.value("type");
    if (!type_value.isString()) return refuse("frame without a text type");
    const QString type = type_value.toString();

    if (type == "register") return parse_register(o);
    if (type == "challenge-response") {
        const QJsonValue sig = o.value("signature");
        if (!sig.isString() || !is_hex(sig.toString(), 128)) return refuse("challenge-response without a valid signature");
        return accept(ChallengeResponse{sig.toString()});
    }
    if (type == "pong") return accept(Pong{});
    if (type == "geo-update") {
        auto geo = geo_from_json(o.value("geo"));
        // Unlike in register, the position is all this frame carries, so one that cannot be used
        // refuses the frame.
        if (!geo) return refuse("geo-update without a valid geo");
        return accept(GeoUpdate{*geo});
    }
    if (type == "connect-to-peer") {
        const QJsonValue target = o.value("targetPeerId");
        if (!target.isString() || !is_peer_id(target.toString())) return refuse("connect-to-peer without a valid targetPeerId");
        return accept(ConnectToPeer{target.toString().toLower()});
    }
    if (type == "signal") return parse_signal(o);
    if (type == "contact-request") {
        const QJsonValue target = o.value("targetPeerId"), name = o.value("displayName");
        if (!target.isString() || !is_peer_id(target.toString())) return refuse("contact-request without a valid targetPeerId");
        if (!name.isString() || name.toString().size() > kMaxDisplayNameChars)
            return refuse("contact-request without a valid displayName");
        return accept(ContactRequest{target.toString().toLower(), name.toString()});
    }
    // An unknown type counts as a message, not as a refusal, so the relay can log it without
    // answering with an error.
    return accept(UnknownType{type});
}

// Counts without decoding into a QString. The seven bytes 61 C3 A9 F0 9F 98 80 give 4: one each
// for the lead bytes 61 and C3, two for F0, none for the continuation bytes.
qsizetype utf16_length(const QByteArray& utf8) {
    qsizetype n = 0;
    for (const char c : utf8) {
        const auto b = uchar(c);
        // Every byte but a continuation byte starts a character; one of
        // four bytes lies outside the basic plane and takes two units.
        n += (b & 0xC0) != 0x80;
        n += b >= 0xF0;
    }
    return n;
}

Frame frame_of(const QByteArray& utf8) {
    Frame f;
    f.parts[0] = utf8;
    f.chars = utf16_length(utf8);
    return f;
}

Frame frame_of(const QJsonObject& frame) { return frame_of(QJsonDocument(frame).toJson(QJsonDocument::Compact)); }

// The bytes are joined before they are decoded, so the result does not depend on where one part
// ends and the next begins.
QString Frame::text() const { return QString::fromUtf8(parts[0] + parts[1] + parts[2]); }

QString frame_text(const QJsonObject& frame) {
    return QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact));
}

QJsonObject challenge_frame(const QString& nonce) { return {{"type", "challenge"}, {"nonce", nonce}}; }
QJsonObject ping_frame() { return {{"type", "ping"}}; }
QJsonObject error_frame(const QString& message) { return {{"type", "error"}, {"message", message}}; }

QJsonObject signal_frame(const QString& from_peer, const QString& from_device, const QJsonObject& payload) {
    return {{"type", "signal"}, {"fromPeerId", from_peer}, {"fromDeviceId", from_device}, {"payload", payload}};
}

QJsonObject contact_request_frame(const QString& from_peer, const QString& display_name) {
    return {{"type", "contact-request"}, {"fromPeerId", from_peer}, {"displayName", display_name}};
}

QJsonObject self_devices_frame(const QStringList& device_ids) {
    return {{"type", "self-devices"}, {"deviceIds", QJsonArray::fromStringList(device_ids)}};
}

QJsonObject connect_result_frame(const QString& target, bool connected, const QString& reason) {
    QJsonObject o{{"type", "connect-result"}, {"targetPeerId", target}, {"connected", connected}};
    // The key is left out when there is no reason, as for a target that is online.
    if (!reason.isEmpty()) o.insert("reason", reason);
    return o;
}

QJsonObject ice_servers_frame(const QStringList& urls) {
    QJsonArray servers;
    for (const QString& u : urls) servers.append(QJsonObject{{"urls", u}});
    return {{"type", "ice-servers"}, {"servers", servers}};
}

}  // namespace node
