#pragma once
// Motion of simulated acquisitions: one of the six pose values of every frame follows a smooth
// ramp through three levels or random jitter, and every frame gets the resulting rigid motion as
// a 4 x 4 matrix expressed in a given reference frame.
//
// Motion values are a flat list with six values per frame: frame f holds translation x, y, z (mm)
// and the three Euler angles of the host Pose convention (degrees) at 6f to 6f + 5. A column c
// from 1 to 6 selects one of them: frame f's value of column c is at 6f + c - 1. Writes into a
// list shorter than 6n values throw std::out_of_range at the first index past its end.
#include <Eigen/Core>

#include <cstdint>
#include <optional>
#include <vector>

namespace Kestrion::CT::Utils::Motion
{
	/// Zeroes `out`, then writes into column c: L0 before frame p0, a smoothstep from L0 to L1 over
	/// frames p0 .. p1 - 1, from L1 to L2 over p1 .. p2 - 1, and L2 from p2 on.
	void ramp(int n, int column, const Eigen::Vector3i& positions, const Eigen::Vector3d& levels, std::vector<double>& out);

	/// Zeroes `out`, then lets every frame jitter with the given probability (percent): an amplitude
	/// uniform in [minimum, maximum] with a random sign goes into column c. Occurrence, amplitude and
	/// sign are three independent draws of the host PCG-64 generator, seeded with `seed` when given.
	void jitter(int n, int column, const Eigen::Vector3d& probabilityMinMax, std::optional<std::uint64_t> seed, std::vector<double>& out);

	/// Fills `out` with n matrices R E_f R^-1, where E_f is the rigid pose of frame f's six motion
	/// values (a ramp through `values` at `positions`, or jitter with `values` as probability,
	/// minimum and maximum). For a rotation column (c > 3) and a non-zero `rotationCentre`, E_f
	/// turns about that centre. `columnValues`, when given, receives frame f's value of column c.
	/// No motion (all three values within 1e-12 of 0) gives n identities and zero column values.
	/// An invalid configuration (c outside 1..6, a negative position, p2 > n, positions not in
	/// order) is logged as an error in "CT.Utils" and returns false with both outputs untouched.
	bool computeMotion(std::vector<Eigen::Matrix4d>& out, const Eigen::Matrix4d& reference, int n, int column, const Eigen::Vector3i& positions,
		const Eigen::Vector3d& values, const Eigen::Vector3d& rotationCentre, bool useJitter, std::optional<std::uint64_t> seed = std::nullopt,
		std::vector<double>* columnValues = nullptr);
}
