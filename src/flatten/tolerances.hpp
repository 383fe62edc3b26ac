#pragma once
// The small quantities the flattener's geometry treats as none, each with what
// it guards. They are fixed, in the units of the programmed coordinates (or in
// radians), and have nothing to do with the flatten tolerance a run asks for:
// that one bounds how far a segment may stray from the curve, these only
// decide when a length, angle or weight is too small to compute with.

namespace kelvane::flatten::tolerances {

// Two points closer than this are one point. A CR arc whose end lies on its
// start has no chord to hang a radius on; a spline point on top of the
// previous one adds no interval to fit, and its chord-length parameter would
// repeat the previous one and divide by zero in the fit.
inline constexpr double kCoincidentLength = 1e-12;

// How far a CR radius may fall short of half the chord and still be taken as
// half of it: a half circle programmed with rounded decimals comes out a hair
// too short, and is meant as a half circle, not refused.
inline constexpr double kRadiusShortfall = 1e-9;

// The smallest radius an arc may have at its start or its end: with the
// centre on either point there is no direction to sweep from or to.
inline constexpr double kMinArcRadius = 1e-9;

// An arc whose end lies within this of its start on both plane axes is a full
// circle: programs close circles with decimals that repeat the start only up
// to rounding, and a sweep of almost nothing would be the wrong reading.
inline constexpr double kClosedArcGap = 1e-9;

// On a closed arc, a sweep (radians) within this of none is a full turn: the
// end repeats the start only up to rounding, so the angle from one to the
// other comes out as a sliver just above none or just short of a full turn
// the other way, and either is meant as the whole circle.
inline constexpr double kNoSweepAngle = 1e-12;

// Akima weighs a point's two neighbouring slopes by how much the slope
// changes beyond each; when the changes on both sides together stay below
// this (a straight stretch) the weights say nothing, and the slopes are
// averaged instead of divided by (almost) zero.
inline constexpr double kFlatSlopeChange = 1e-12;

// A knot interval shorter than this is empty (the clamped ends repeat their
// knot): de Boor's blend across it keeps the earlier point instead of
// dividing by zero.
inline constexpr double kEmptyKnotSpan = 1e-30;

// The smallest weight (PW) a B-spline point may have; smaller ones, zero,
// negative and NaN weights are raised to it, since a weight of zero or less
// divides the rational curve by zero or sends it through infinity.
inline constexpr double kMinPointWeight = 0.0001;

}  // namespace kelvane::flatten::tolerances
