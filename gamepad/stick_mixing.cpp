// The dead zone and the mix of the two axes into the two motors.
#include "gamepad/stick_mixing.h"

#include <algorithm>
#include <cmath>

namespace gamepad {

double axisPosition(int value, const AxisRange& range) {
  if (range.maximum <= range.minimum) return 0.0;
  const double centre = (static_cast<double>(range.minimum) + range.maximum) / 2.0;
  const double halfRange = (static_cast<double>(range.maximum) - range.minimum) / 2.0;
  const double deadZone = std::max(static_cast<double>(std::max(range.flat, 0)), kDeadZoneShare * halfRange);
  const double offset = value - centre;
  const double distance = std::fabs(offset);
  if (distance <= deadZone || deadZone >= halfRange) return 0.0;
  const double position = std::min((distance - deadZone) / (halfRange - deadZone), 1.0);
  return offset < 0 ? -position : position;
}

namespace {

std::int8_t clampedPower(double wanted, std::int8_t power) {
  const double limit = power;
  // std::lround rounds halves away from 0.
  return static_cast<std::int8_t>(std::lround(std::clamp(wanted, -limit, limit)));
}

}  // namespace

nxt_link::DriveState mixStick(double ahead, double right, std::int8_t power) {
  return {clampedPower(power * (right - ahead), power), clampedPower(power * (-right - ahead), power)};
}

}  // namespace gamepad
