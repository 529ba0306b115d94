/*
 * Keeps remote presses in a button bit mask and a fixed array of key slots, and turns them back
 * into releases. Input events set and clear these words; the taking functions read them or swap
 * them for zero, and the result goes to the registered backend or, from a signal, straight to the
 * emergency connection. Each word is atomic on its own but the table as a whole is not, so a
 * reader may see a mix of moments while another thread is tracking.
 */
#include "host/input/held_inputs.hpp"

#include <array>
#include <atomic>

#include "platform/input/emergency_release.hpp"
#include "platform/input/scan_codes.hpp"

namespace ryn::host::input {

namespace {

std::array<std::atomic<std::int32_t>, kHeldKeySlots> g_key_slots{};
std::atomic<std::uint8_t> g_buttons{0};
std::atomic<platform::input::InputBackend*> g_backend{nullptr};

// Packs a key into one word: bit 31 marks the slot as taken, bit 16 carries extended and the low
// 16 bits the scan code. An extended 0x1D becomes 0x8001001D, which is negative as a signed value,
// so it cannot be mistaken for the 0 of a free slot.
std::int32_t slot_value(const platform::input::ScanCode& code) {
    return static_cast<std::int32_t>(0x80000000u | (code.extended ? 0x10000u : 0u) | code.scan);
}

void inject_release(const HeldInput& entry) {
    platform::input::InputBackend* backend = g_backend.load();
    if (backend == nullptr) return;
    platform::input::InjectAction a{entry.kind == HeldInput::Kind::Button ? platform::input::ActionKind::Button
                                                                         : platform::input::ActionKind::Key};
    a.button = entry.button;
    a.scan = entry.scan;
    a.extended = entry.extended;
    a.down = false;
    backend->send({&a, 1});
}

}  // namespace

void track_held_input(const wire::InputEvent& event) {
    if (const auto* b = std::get_if<wire::MouseButton>(&event)) {
        if (b->button >= 5) return;
        const auto bit = static_cast<std::uint8_t>(1u << b->button);
        if (b->down) g_buttons.fetch_or(bit);
        else g_buttons.fetch_and(static_cast<std::uint8_t>(~bit));
        return;
    }
    const auto* k = std::get_if<wire::Key>(&event);
    if (k == nullptr) return;
    auto code = platform::input::scan_code_for(k->code);
    if (!code) return;
    const std::int32_t value = slot_value(*code);
    if (k->down) {
        // A repeated press must not claim a second slot, so the whole array is searched before a
        // free slot is looked for.
        for (auto& slot : g_key_slots) {
            if (slot.load() == value) return;
        }
        for (auto& slot : g_key_slots) {
            std::int32_t expected = 0;
            if (slot.compare_exchange_strong(expected, value)) return;
        }
        return;  // full: not recorded
    }
    // The exchange succeeds only in a slot that still holds this key, so a slot taken meanwhile by
    // another key is left alone.
    for (auto& slot : g_key_slots) {
        std::int32_t expected = value;
        slot.compare_exchange_strong(expected, 0);
    }
}

std::vector<HeldInput> take_held_inputs(bool clear) {
    std::vector<HeldInput> out;
    const std::uint8_t buttons = clear ? g_buttons.exchange(0) : g_buttons.load();
    for (std::uint8_t b = 0; b < 5; ++b) {
        if ((buttons >> b) & 1u) out.push_back({HeldInput::Kind::Button, b, 0, false});
    }
    for (auto& slot : g_key_slots) {
        const std::int32_t v = clear ? slot.exchange(0) : slot.load();
        if (v < 0 && out.size() < 29) {
            const auto u = static_cast<std::uint32_t>(v);
            out.push_back({HeldInput::Kind::Key, 0, static_cast<std::uint16_t>(u & 0xFFFFu), (u & 0x10000u) != 0});
        }
    }
    return out;
}

std::size_t count_held_inputs() {
    std::size_t n = static_cast<std::size_t>(__builtin_popcount(g_buttons.load()));
    for (auto& slot : g_key_slots) {
        if (slot.load() != 0) ++n;
    }
    return n;
}

void clear_held_inputs() {
    for (auto& slot : g_key_slots) slot.exchange(0);
    g_buttons.exchange(0);
}

void set_held_input_backend(platform::input::InputBackend* backend) { g_backend.store(backend); }

std::uint32_t release_held_inputs_for_faults() noexcept {
    try {
        return static_cast<std::uint32_t>(release_held_inputs());
    } catch (...) {
        return 0;
    }
}

std::uint32_t release_held_inputs_in_signal() noexcept {
    // Checked before anything is swapped out: without a connection, emptying the table would lose
    // the entries with no release sent.
    if (!platform::input::emergency_release_prepared()) return 0;
    // At most 5 buttons and 24 keys, each taken with an exchange so no other releaser gets it.
    platform::input::InjectAction actions[5 + kHeldKeySlots];
    std::size_t n = 0;
    const std::uint8_t buttons = g_buttons.exchange(0);
    for (std::uint8_t b = 0; b < 5; ++b) {
        if (((buttons >> b) & 1u) == 0) continue;
        actions[n] = platform::input::InjectAction{platform::input::ActionKind::Button};
        actions[n].button = b;
        ++n;
    }
    for (auto& slot : g_key_slots) {
        const std::int32_t v = slot.exchange(0);
        if (v >= 0) continue;
        const auto u = static_cast<std::uint32_t>(v);
        actions[n] = platform::input::InjectAction{platform::input::ActionKind::Key};
        actions[n].scan = static_cast<std::uint16_t>(u & 0xFFFFu);
        actions[n].extended = (u & 0x10000u) != 0;
        ++n;
    }
    if (n > 0) (void)platform::input::emergency_release({actions, n});
    return static_cast<std::uint32_t>(n);
}

// Entries leave the table before they are injected, so the count covers what was taken, even with
// no backend set.
std::size_t release_held_inputs() {
    auto entries = take_held_inputs(true);
    for (const auto& e : entries) inject_release(e);
    return entries.size();
}

void resend_held_releases() {
    for (const auto& e : take_held_inputs(false)) inject_release(e);
}

}  // namespace ryn::host::input
