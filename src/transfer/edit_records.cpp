/*
 * Reads a RemoteTextEncoding from JSON, first refusing a repeated "lineEndings" or "hasBom" key,
 * then letting the generic record reader hand each field's value to a callback by index.
 */
#include "transfer/edit_records.hpp"

#include "core/json_keys.hpp"

namespace brackwen::json {

RemoteTextEncoding Reader<RemoteTextEncoding>::read(const Value& v) {
    static constexpr std::array<std::string_view, 2> keys{"lineEndings", "hasBom"};
    for (const auto& key : json::repeated_keys(v))
        for (auto k : keys)
            if (k == key) throw ReadError("duplicate field `" + key + "`");
    RemoteTextEncoding r;
    read_record(v, RecordDecl<RemoteTextEncoding>::name, keys, std::array<bool, 2>{true, true},
                [&r](std::size_t i, const Value& value) {
                    // The index follows the order of `keys`: 0 fills line_endings, any other index
                    // fills has_bom.
                    if (i == 0) r.line_endings = json::read<LineEndings>(value);
                    else r.has_bom = json::read<bool>(value);
                });
    return r;
}

} // namespace brackwen::json
