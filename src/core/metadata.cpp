/*
 * Builds parts of the metadata record and serialises JSON into one fixed text form. canonical_json
 * walks the value recursively and appends to a single string, so equal content gives equal text
 * whatever order its keys were added in. Changing a separator, the escaping or the number format
 * changes that text, and with it whatever was computed over it.
 */
#include "core/metadata.h"

#include <cstdio>
#include <map>

namespace lumenfield {

void add_metadata_note(MetadataRecord& record, const std::string& note) {
    // Indexing creates a null entry when "notes" is absent; that entry, or another value that is
    // not an array, is replaced by an empty array.
    auto& notes = record["notes"];
    if (!notes.is_array()) notes = OrderedJson::array();
    for (const auto& n : notes)
        if (n.is_string() && n.get<std::string>() == note) return;
    notes.push_back(note);
}

OrderedJson dimensions_record(const Dimensions& d) {
    OrderedJson r = OrderedJson::object();
    r["time"] = d.t;
    r["z"] = d.z;
    r["channels"] = d.c;
    r["height"] = d.y;
    r["width"] = d.x;
    return r;
}

namespace {

void append_escaped_string(std::string& out, const std::string& s) {
    out += '"';
    // nlohmann's ASCII-escaping dump handles surrogate pairs and control characters.
    std::string quoted = Json(s).dump(-1, ' ', true);
    // The dump brings its own quotes, so the first and last characters are dropped: a dumped "ab"
    // has 4 characters and 2 are copied. Invalid UTF-8 makes dump throw.
    out.append(quoted, 1, quoted.size() - 2);
    out += '"';
}

void append_canonical(std::string& out, const Json& v) {
    switch (v.type()) {
        case Json::value_t::object: {
            // Sorted by code point: UTF-8 byte order is code point order.
            std::map<std::string, const Json*> sorted;
            // Pointers avoid copying the values; they stay valid because `v` is not changed during
            // the walk.
            for (auto it = v.begin(); it != v.end(); ++it) sorted[it.key()] = &it.value();
            out += '{';
            bool first = true;
            for (const auto& [k, val] : sorted) {
                if (!first) out += ", ";
                first = false;
                append_escaped_string(out, k);
                out += ": ";
                append_canonical(out, *val);
            }
            out += '}';
            break;
        }
        case Json::value_t::array: {
            out += '[';
            for (std::size_t i = 0; i < v.size(); ++i) {
                if (i) out += ", ";
                append_canonical(out, v[i]);
            }
            out += ']';
            break;
        }
        case Json::value_t::string:
            append_escaped_string(out, v.get_ref<const std::string&>());
            break;
        case Json::value_t::number_float: {
            // Shortest form that reads back to the same double, with a ".0" for integral values.
            double d = v.get<double>();
            std::string s = Json(d).dump();
            out += s;
            break;
        }
        // Integers, booleans and null have no inner order or escaping to settle, so the library's
        // own text is used.
        default:
            out += v.dump();
    }
}

}  // namespace

std::string canonical_json(const Json& value) {
    std::string out;
    append_canonical(out, value);
    return out;
}

}  // namespace lumenfield
