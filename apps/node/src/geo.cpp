/*
 * Converts positions between JSON and Geo. Reading takes the coordinates alone, so a position that
 * is read and written again carries no city, region or country.
 */
#include "geo.h"

#include <cmath>

namespace node {

std::optional<Geo> geo_from_json(const QJsonValue& value) {
    if (!value.isObject()) return std::nullopt;
    const QJsonObject o = value.toObject();
    const QJsonValue lat = o.value("lat"), lng = o.value("lng");
    if (!lat.isDouble() || !lng.isDouble()) return std::nullopt;
    Geo g{lat.toDouble(), lng.toDouble(), {}, {}, {}};
    if (!std::isfinite(g.lat) || !std::isfinite(g.lng)) return std::nullopt;
    if (g.lat < -90 || g.lat > 90 || g.lng < -180 || g.lng > 180) return std::nullopt;
    return g;
}

QJsonObject geo_to_json(const Geo& geo) {
    QJsonObject o{{"lat", geo.lat}, {"lng", geo.lng}};
    if (!geo.city.isEmpty()) o.insert("city", geo.city);
    if (!geo.region.isEmpty()) o.insert("region", geo.region);
    if (!geo.country.isEmpty()) o.insert("country", geo.country);
    return o;
}

}  // namespace node
