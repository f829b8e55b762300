// The stick's position as motor powers: each axis from its own range with a dead zone round its
// centre, then ahead and right mixed into ports A and C: pure, no I/O.
#pragma once

#include <cstdint>

#include "nxt_link/drive_state.h"

namespace gamepad {

// An axis as the device reports it (EVIOCGABS): its range and its flat, the jitter round the centre.
struct AxisRange {
  int minimum = 0;
  int maximum = 0;
  int flat = 0;
};

// The dead zone is at least this share of the half-range, whatever flat the device reports.
constexpr double kDeadZoneShare = 0.15;

// Where `value` lies on the axis, from -1 (its minimum) to 1 (its maximum): 0 inside the dead zone
// round the centre, then rising linearly from the zone's edge to the range's end. An empty range
// counts as centred.
double axisPosition(int value, const AxisRange& range);

// Port A = power·(right − ahead), port C = power·(−right − ahead), each clamped to ±power and
// rounded to the nearest integer, halves away from 0. `ahead` and `right` are in -1..1.
nxt_link::DriveState mixStick(double ahead, double right, std::int8_t power);

// Where the stick stands: the powers it asks for, and whether both axes are in their dead zones.
struct StickPosition {
  nxt_link::DriveState powers;
  bool centred = true;

  bool operator==(const StickPosition& other) const {
    return powers == other.powers && centred == other.centred;
  }
  bool operator!=(const StickPosition& other) const { return !(*this == other); }
};

}  // namespace gamepad
