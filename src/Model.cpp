/*
 * Turns the library's enums, identifiers and items into text, and makes new random identifiers.
 * Both enum conversions index a table built on their first call, and the stream operators go
 * through these conversions. Printing an item also prints its identifier, through the UUID
 * operator and string().
 */
#include <uuid/uuid.h>

#include <array>
#include <ostream>

#include "OrvoPlayback/PlaybackItem.hpp"
#include "OrvoPlayback/PlayerState.hpp"
#include "OrvoPlayback/ServiceType.hpp"
#include "OrvoPlayback/UUID.hpp"

namespace OrvoPlayback {
namespace {

// "Name(N)" for every byte value, made once, so an out-of-range cast never reads
// past a table.
template <std::size_t Count>
struct Names {
    std::array<std::string_view, Count> cases;
    std::array<std::array<char, 32>, 256> fallback{};

    Names(std::string_view typeName, std::array<std::string_view, Count> names) : cases(names) {
        for (unsigned i = 0; i < 256; ++i) {
            std::string text = std::string(typeName) + "(" + std::to_string(i) + ")";
            // Copies at most 31 characters into the zero-filled slot, so a terminating zero
            // remains for operator() to find the end by.
            text.copy(fallback[i].data(), fallback[i].size() - 1);
        }
    }
    // With six names, index 5 gives "failure" and index 6 gives "PlayerState(6)".
    CaseName operator()(std::uint8_t index) const noexcept {
        if (index < Count)
            return CaseName(cases[index]);
        return CaseName(std::string_view(fallback[index].data()));
    }
};

}  // namespace

CaseName to_string(PlayerState state) noexcept {
    // The names are looked up by numeric value, so their order must match that of the enumerators.
    static const Names<6> names("PlayerState", {"playing", "paused", "noSong", "songFinished",
                                                "invalidSubscription", "failure"});
    return names(static_cast<std::uint8_t>(state));
}

CaseName to_string(ServiceType serviceType) noexcept {
    static const Names<2> names("ServiceType", {"appleMusic", "spotify"});
    return names(static_cast<std::uint8_t>(serviceType));
}

std::ostream& operator<<(std::ostream& out, PlayerState state) {
    return out << to_string(state);
}
std::ostream& operator<<(std::ostream& out, ServiceType serviceType) {
    return out << to_string(serviceType);
}

UUID UUID::random() {
    uuid_t raw;
    uuid_generate_random(raw);
    Bytes bytes;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = raw[i];
    return UUID(bytes);
}

std::string UUID::string() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text.push_back('-');
        // High half first: 0x3f becomes "3f".
        text.push_back(digits[bytes_[i] >> 4]);
        text.push_back(digits[bytes_[i] & 0xF]);
    }
    return text;
}

std::ostream& operator<<(std::ostream& out, const UUID& uuid) {
    return out << uuid.string();
}

// Each item built from a song id draws its own identifier, so two made for the same song still
// count as different items where identifiers are compared.
PlaybackItem::PlaybackItem(std::string songId)
    : songId_(std::move(songId)), customIdentifier_(UUID::random()) {}

std::ostream& operator<<(std::ostream& out, const PlaybackItem& item) {
    return out << "PlaybackItem(\"" << item.songId() << "\", " << item.customIdentifier() << ")";
}

}  // namespace OrvoPlayback
