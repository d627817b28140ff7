/*
 * Builds one rigid matrix per frame from a flat list of six motion values per frame, in which a
 * single column is filled. computeMotion checks the settings first, lets ramp or jitter fill the
 * column, then turns the six values of a frame into a pose and expresses it in the reference
 * frame. Nothing is kept between calls, and the working list is local to computeMotion.
 */
#include "geometry/MotionUtils.h"

#include "host/core/Log.h"
#include "host/lib/Pose.h"
#include "host/lib/Random.h"

#include <Eigen/LU>

#include <algorithm>
#include <cmath>

namespace Kestrion::CT::Utils::Motion
{
	namespace
	{
		constexpr const char* kCategory = "CT.Utils";

		// Columns count from 1, hence the - 1: frame 2, column 4 gives 6 * 2 + 4 - 1 = 15.
		size_t index(int frame, int column) { return static_cast<size_t>(6 * frame + column - 1); }

		double smoothstep(double t) { return t * t * (3.0 - 2.0 * t); }

		/// Frames [begin, end) blend from `from` to `to`; an empty stage writes nothing.
		void stage(int begin, int end, double from, double to, int column, std::vector<double>& out)
		{
			// The blend starts at `from` and stops one step short of `to`: four frames from 0 to 8
			// get 0, 1.25, 4 and 6.75. The body runs only when end > begin, so the divisor is
			// never zero.
			for (int f = begin; f < end; ++f)
				out.at(index(f, column)) = from + smoothstep(double(f - begin) / double(end - begin)) * (to - from);
		}

		bool refuse(std::initializer_list<const char*> messages)
		{
			for (const char* m : messages)
				Log::log(Log::Error, kCategory, m);
			return false;
		}

		// Together the checks give 0 <= p0 <= p1 <= p2 <= n, which keeps the ramp inside a list of
		// 6n values. A negative n cannot pass them either.
		bool validate(int n, int column, const Eigen::Vector3i& p)
		{
			constexpr const char* kNotConfigured = "Motion parameters were not configured properly!";
			if (column < 1 || column > 6)
				return refuse({kNotConfigured});
			if (p[0] < 0)
				return refuse({kNotConfigured, "The position values in the motion parameters cannot be negative!"});
			if (p[2] > n)
				return refuse({kNotConfigured, "The last position value the in motion parameters cannot be larger than the number of frames!"});
			if (!(p[0] <= p[1] && p[1] <= p[2]))
				return refuse({kNotConfigured, "The position values in the motion parameters should be consecutive or equal!"});
			return true;
		}
	}

	void ramp(int n, int column, const Eigen::Vector3i& p, const Eigen::Vector3d& L, std::vector<double>& out)
	{
		std::fill(out.begin(), out.end(), 0.0);
		for (int f = 0; f < p[0]; ++f)
			out.at(index(f, column)) = L[0];
		stage(p[0], p[1], L[0], L[1], column, out);
		stage(p[1], p[2], L[1], L[2], column, out);
		for (int f = std::max(p[2], 0); f < n; ++f)
			out.at(index(f, column)) = L[2];
	}

	void jitter(int n, int column, const Eigen::Vector3d& probabilityMinMax, std::optional<std::uint64_t> seed, std::vector<double>& out)
	{
		Random::Generator random;
		if (seed)
			random.reseed(*seed);
		std::fill(out.begin(), out.end(), 0.0);
		const double threshold = probabilityMinMax[0] / 100.0;
		// The negated test also catches NaN, for which the comparison in the loop would never skip
		// a frame.
		if (!(probabilityMinMax[0] > 0.0))
			return;
		const double minimum = probabilityMinMax[1];
		const double maximum = probabilityMinMax[2];
		for (int f = 0; f < n; ++f)
		{
			// One draw for each decision: a single draw would tie the sign and the amplitude to
			// whether the frame jitters at all (below 50 % every jitter would be negative).
			if (random.getUniformReal() > threshold)
				continue;
			const double amplitude = minimum + (maximum - minimum) * random.getUniformReal();
			const double sign = random.getUniformReal() > 0.5 ? 1.0 : -1.0;
			out.at(index(f, column)) = sign * amplitude;
		}
	}

	bool computeMotion(std::vector<Eigen::Matrix4d>& out, const Eigen::Matrix4d& reference, int n, int column, const Eigen::Vector3i& positions,
		const Eigen::Vector3d& values, const Eigen::Vector3d& rotationCentre, bool useJitter, std::optional<std::uint64_t> seed, std::vector<double>* columnValues)
	{
		if (!validate(n, column, positions))
			return false;
		std::vector<double> motion(static_cast<size_t>(6 * n), 0.0);
		// No motion still yields one identity per frame: callers index the result by frame.
		const bool moving = (values.array().abs() > 1e-12).any();
		if (moving && useJitter)
			jitter(n, column, values, seed, motion);
		else if (moving)
			ramp(n, column, positions, values, motion);

		if (columnValues)
			columnValues->assign(static_cast<size_t>(n), 0.0);
		out.assign(static_cast<size_t>(n), Eigen::Matrix4d::Identity());
		if (!moving)
			return true;

		const bool aboutCentre = column > 3 && (rotationCentre.array().abs() > 1e-12).any();
		const Eigen::Matrix4d referenceInverse = reference.inverse();
		for (int f = 0; f < n; ++f)
		{
			double* frame = motion.data() + 6 * f;
			Eigen::Matrix4d E = Pose::eulerToMat(frame);
			if (aboutCentre)
			{
				// Solves R c + t = c for t, so the centre stays in place. For c = (10, 0, 0) and
				// 90 degrees about z, R c = (0, 10, 0) and t = (10, -10, 0).
				const Eigen::Vector3d t = rotationCentre - E.block<3, 3>(0, 0) * rotationCentre;
				E.block<3, 1>(0, 3) = t;
				std::copy(t.data(), t.data() + 3, frame);
			}
			out[size_t(f)] = reference * E * referenceInverse;
			if (columnValues)
				columnValues->at(size_t(f)) = motion.at(index(f, column));
		}
		return true;
	}
}
