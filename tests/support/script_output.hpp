#pragma once

// The lines of a `brackwen-ipc --script`, and what it printed, one JSON
// message per line, read back by call number, page channel or event name.

#include "core/json_read.hpp"

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace brackwen::testing {

// A script line that calls `cmd` with `args`.
inline std::string script_call(const std::string& cmd, json::Value args) {
    return json::Value{{"cmd", cmd}, {"args", std::move(args)}}.dump() + "\n";
}

struct ScriptOutput {
    std::vector<json::Value> lines;
    std::string raw; // the harness's whole output, for failure messages

    static ScriptOutput parse(const std::string& out, const std::string& err) {
        ScriptOutput o;
        o.raw = out + err;
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) o.lines.push_back(json::Value::parse(line));
        return o;
    }

    // Messages of one page channel, in order.
    std::vector<json::Value> channel(int id) const {
        std::vector<json::Value> out;
        for (const auto& l : lines)
            if (l.contains("channel") && l["channel"] == id) out.push_back(l["message"]);
        return out;
    }
    // The terminal bytes a channel carried.
    std::string data(int id) const {
        std::string out;
        for (const auto& m : channel(id))
            if (m["type"] == "data")
                for (const auto& b : m["bytes"]) out += static_cast<char>(b.get<int>());
        return out;
    }
    // Every answer by its call number.
    std::map<int, json::Value> answers() const {
        std::map<int, json::Value> out;
        for (const auto& l : lines)
            if (l.contains("call")) out[l["call"].get<int>()] = l;
        return out;
    }
    json::Value answer(int call) const {
        for (const auto& l : lines)
            if (l.contains("call") && l["call"] == call) return l;
        return nullptr;
    }
    std::string error(int call) const {
        auto a = answer(call);
        return a.is_object() && a.contains("err") && a["err"].is_string() ? a["err"].get<std::string>()
                                                                          : "<no error: " + a.dump() + ">";
    }
    std::vector<json::Value> events(const std::string& name) const {
        std::vector<json::Value> out;
        for (const auto& l : lines)
            if (l.contains("event") && l["event"] == name) out.push_back(l);
        return out;
    }
};

} // namespace brackwen::testing
