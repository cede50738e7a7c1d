// The discovery protocol as the node sees it: one JSON object with a text
// "type" per WebSocket text frame, at most 65536 characters (UTF-16 code
// units) in either direction. Client frames are checked here, before the
// relay acts on them; node frames are built here.
#pragma once

#include "geo.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>
#include <variant>

namespace node {

inline constexpr qsizetype kMaxFrameChars = 65536;
inline constexpr int kProtocolVersion = 2;
inline constexpr qsizetype kMaxDisplayNameChars = 256;
inline constexpr qsizetype kMaxDeviceIdChars = 128;

struct Register {
    QString peer_id;  // 64 hexadecimal digits, lower-cased here
    QString display_name;
    QString device_id;
    std::optional<Geo> geo;
};
struct ChallengeResponse {
    QString signature;  // 128 hexadecimal digits
};
struct Pong {};
struct GeoUpdate {
    Geo geo;
};
struct ConnectToPeer {
    QString target;
};
struct Signal {
    QString target;
    QJsonObject payload;  // passed on as written; the receiving client checks it
    std::optional<QString> target_device;
};
struct ContactRequest {
    QString target;
    QString display_name;
};
struct UnknownType {
    QString type;
};

using ClientMessage =
    std::variant<Register, ChallengeResponse, Pong, GeoUpdate, ConnectToPeer, Signal, ContactRequest, UnknownType>;

struct Parsed {
    std::optional<ClientMessage> message;
    QString problem;  // why the frame was refused, when message is empty
};

// Checks one text frame (already within the frame limit).
Parsed parse_client_frame(const QString& text);

// True for 64 hexadecimal digits in either letter case.
bool is_peer_id(const QString& text);

// One outgoing text frame in UTF-8, sent as its parts back to back. The
// parts are implicitly shared: a frame that goes to many sockets (the
// network map) is encoded once, and every socket's queue holds references.
struct Frame {
    std::array<QByteArray, 3> parts;
    qsizetype chars = 0;  // the text's length in UTF-16 code units, as the frame limit counts
    // Parts compressed ahead (each a Deflater::piece of its part), where many
    // sockets share them; a socket that takes compressed frames compresses
    // the rest itself.
    std::array<QByteArray, 3> deflated;

    QString text() const;
};

// A frame of one part.
Frame frame_of(const QByteArray& utf8);
Frame frame_of(const QJsonObject& frame);

// The length in UTF-16 code units of valid UTF-8 text.
qsizetype utf16_length(const QByteArray& utf8);

// Node frames as compact JSON text.
QString frame_text(const QJsonObject& frame);
QJsonObject challenge_frame(const QString& nonce);
QJsonObject ping_frame();
QJsonObject error_frame(const QString& message);
QJsonObject signal_frame(const QString& from_peer, const QString& from_device, const QJsonObject& payload);
QJsonObject contact_request_frame(const QString& from_peer, const QString& display_name);
QJsonObject self_devices_frame(const QStringList& device_ids);
QJsonObject connect_result_frame(const QString& target, bool connected, const QString& reason);
QJsonObject ice_servers_frame(const QStringList& urls);

}  // namespace node
