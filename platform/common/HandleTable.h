// A fixed table of slots named by generation-tagged handles, for the platform calls that hand
// out handles (event semaphores, USB devices).
//
// A handle is the slot's index plus one in its low byte and the slot's generation (24 bits,
// never 0) above it, so no handle is 0. Closing a slot bumps its generation: every handle made
// before goes stale, and a closed, stale or made-up handle names no slot instead of reaching
// memory that now belongs to someone else.
//
// The table takes no lock of its own. Each slot's generation and open flag are guarded by
// whatever guards the slot's value: one mutex for the whole table, or one per slot.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

template <class Value, std::size_t Size>
class HandleTable {
  static_assert(Size >= 1 && Size <= 0xFF, "the index and its offset must fit the low byte");

 public:
  using Handle = std::uint32_t;

  struct Slot {
    Value value{};
    std::uint32_t generation = 1;
    bool open = false;
  };

  // The slot whose index the handle carries, open or not; nullptr when there is no such index.
  // Lets a caller with a lock per slot take that lock before asking Names.
  Slot* SlotOf(Handle handle) {
    const std::size_t index = handle & 0xFF;
    if (index == 0 || index > Size) return nullptr;
    return &slots_[index - 1];
  }

  // Whether the handle names the slot as it is now: open, and of the same generation.
  static bool Names(const Slot& slot, Handle handle) {
    return slot.open && slot.generation == (handle >> 8);
  }

  // The open slot the handle names, or nullptr.
  Slot* Find(Handle handle) {
    Slot* slot = SlotOf(handle);
    return slot != nullptr && Names(*slot, handle) ? slot : nullptr;
  }

  // Marks a closed slot of this table open and returns its handle.
  Handle Open(Slot& slot) {
    slot.open = true;
    const auto index = static_cast<Handle>(&slot - slots_.data());
    return (slot.generation << 8) | (index + 1);
  }

  // Marks the slot closed; every handle to it is stale from now on.
  static void Close(Slot& slot) {
    slot.open = false;
    slot.generation = (slot.generation + 1) & 0xFFFFFF;
    if (slot.generation == 0) slot.generation = 1;
  }

  std::array<Slot, Size>& Slots() { return slots_; }

 private:
  std::array<Slot, Size> slots_{};
};
