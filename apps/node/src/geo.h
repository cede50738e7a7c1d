// A coarse position as the discovery protocol carries it.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace node {

struct Geo {
    double lat = 0;
    double lng = 0;
    // Only node positions carry these (from --geo and --list-node); peers send lat and lng alone.
    QString city;
    QString region;
    QString country;
};

// A JSON object whose "lat" and "lng" are finite numbers within [-90, 90] and [-180, 180].
std::optional<Geo> geo_from_json(const QJsonValue& value);

// {lat, lng} plus city, region and country when they are not empty.
QJsonObject geo_to_json(const Geo& geo);

}  // namespace node
