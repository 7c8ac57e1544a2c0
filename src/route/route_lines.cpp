// The table lines of the route file: rules (with hub marker expansion
// through the nodelist index), flavour changes, no-repack and deny masks,
// and polls.
#include "route/route_lines.h"

#include "config/address.h"
#include "base/lines.h"

namespace {

bool parse(RouteReader& reader, const std::string& word, FtnAddress& result) {
    if (parse_address(word.c_str(), result, reader.settings.main_address()) != 0) return false;
    if (unusual_address_text(word.c_str()))
        reader.settings.odd_addresses.push_back({true, reader.line, word.substr(0, word.find(' ')), result});
    return true;
}

// Hub routing needs the index; without it the run cannot go on.
void require_index(RouteReader& reader) {
    if (path_status(reader.settings.node_index_path) == 1) fatal(reader.log, "Can't HUB-route without nodelist");
}

const NetBlock* index_block(RouteReader& reader, int16_t zone, int16_t net) {
    if (!reader.index_loaded) {
        reader.index_loaded = true;
        // An index that cannot be read holds no blocks: each hub marker
        // then stands for the hub alone.
        read_node_index(reader.settings.node_index_path, reader.index);
    }
    return find_net_block(reader.index, zone, net);
}

// The rule being filled from one line; a hub expansion may close it and
// begin another with the same target.
struct RuleBuilder {
    RouteReader& reader;
    RouteRule rule;

    bool full() const { return rule.mask_count == kMaxRuleMasks; }
    void add(const AddressMask& mask) { rule.masks[size_t(rule.mask_count++)] = mask; }
    // Adds a mask of a hub expansion: a full rule is stored and a new one
    // begun. False when the table has no room for both.
    bool add_expanded(const AddressMask& mask) {
        if (full()) {
            if (reader.settings.route_rules.size() + 2 > size_t(kMaxRouteRules)) return false;
            rule.origin = reader.origin();
            reader.settings.route_rules.push_back(rule);
            rule.mask_count = 0;
            rule.masks = {};
        }
        add(mask);
        return true;
    }
};

bool valid_target(const FtnAddress& a) { return a.zone >= 0 && a.net >= 0 && a.node >= 0 && a.point >= 0; }

// Mask lines whose masks are stored one per table entry.
template <typename Store>
LineResult add_masks(RouteReader& reader, const std::string& text, size_t room, Store store) {
    for (const std::string& word : split_words(text)) {
        AddressMask mask;
        if (!parse(reader, word, mask) || room == 0) return LineResult::BadAddress;
        if (mask.point == kNotWritten) mask.point = 0;   // the node itself, not its points
        store(mask);
        --room;
    }
    return LineResult::Ok;
}

}  // namespace

LineResult add_route_rule(RouteReader& reader, const std::string& text, RuleKind kind, Flavour flavour, bool hub) {
    RuleBuilder builder{reader, {}};
    builder.rule.kind = kind;
    builder.rule.flavour = flavour;
    std::vector<std::string> words = split_words(text);
    size_t first_mask = 0;
    if (hub) {
        require_index(reader);
        builder.rule.target = {kAny, kAny, kAny, kAny};
    } else {
        // A target names one node: no wildcard, no hub marker, no field
        // left unwritten.
        FtnAddress target;
        if (words.empty() || !parse(reader, words[0], target)) return LineResult::BadAddress;
        if (target.point == kNotWritten) target.point = 0;
        if (!valid_target(target)) return LineResult::BadAddress;
        builder.rule.target = target;
        first_mask = 1;
    }

    for (size_t i = first_mask; i < words.size(); ++i) {
        AddressMask mask;
        if (!parse(reader, words[i], mask)) return LineResult::BadAddress;
        if (mask.point == kNotWritten) mask.point = kAny;   // every point of the node
        if (mask.point != kHubMarker) {
            if (builder.full()) return LineResult::BadAddress;
            builder.add(mask);
            continue;
        }
        // Hub marker: the hub's downlinks from the index, then the hub.
        require_index(reader);
        const int16_t zone = mask.zone, net = mask.net, hub_node = mask.node;
        const NetBlock* block = index_block(reader, zone, net);
        if (block) {
            for (const NodeEntry& e : block->entries)
                if (e.hub == hub_node && e.node != hub_node &&
                    !builder.add_expanded({zone, net, e.node, kAny}))
                    return LineResult::TableFull;
        }
        if (!builder.add_expanded({zone, net, hub_node, kAny})) return LineResult::TableFull;
    }
    builder.rule.origin = reader.origin();
    reader.settings.route_rules.push_back(builder.rule);
    return LineResult::Ok;
}

LineResult add_change_rules(RouteReader& reader, const std::string& text, Flavour flavour) {
    auto& table = reader.settings.change_rules;
    return add_masks(reader, text, kMaxChangeRules - table.size(),
                     [&](const AddressMask& mask) { table.push_back({flavour, mask, reader.origin()}); });
}

LineResult add_norepack_masks(RouteReader& reader, const std::string& text) {
    auto& table = reader.settings.norepack_masks;
    return add_masks(reader, text, kMaxNorepack - table.size(), [&](const AddressMask& mask) {
        table.push_back(mask);
        reader.settings.norepack_origins.push_back(reader.origin());
    });
}

LineResult add_deny_masks(RouteReader& reader, const std::string& text) {
    auto& table = reader.settings.deny_masks;
    return add_masks(reader, text, kMaxDeny - table.size(), [&](const AddressMask& mask) {
        table.push_back(mask);
        reader.settings.deny_origins.push_back(reader.origin());
    });
}

void add_polls(RouteReader& reader, const std::string& text, Flavour flavour) {
    for (const std::string& word : split_words(text)) {
        FtnAddress address;
        if (!parse(reader, word, address)) {
            reader.error("Bad address");
            continue;
        }
        if (address.point == kNotWritten) address.point = 0;
        // A poll names one node or point: no wildcard, no hub marker.
        if (!valid_target(address)) {
            reader.error("Valid poll address required");
            continue;
        }
        if (reader.settings.poll_entries.size() >= size_t(kMaxPolls)) {
            reader.error("Too many POLL addresses");
            continue;
        }
        reader.settings.poll_entries.push_back({flavour, address});
    }
}
