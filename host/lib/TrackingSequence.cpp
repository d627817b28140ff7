/*
 * Stores tracker samples and turns a sample number or a time into a pose. A time is shifted by the
 * temporal offset, converted to a fractional sample position through the stamps, interpolated on
 * the raw samples and only then wrapped in registration and calibration. Stamps are all or
 * nothing: they count only while there are as many as poses.
 */
#include "host/lib/TrackingSequence.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

namespace Kestrion
{
	void TrackingSequence::add(const Eigen::Matrix4d& pose)
	{
		m_poses.push_back(pose);
		// A sequence is stamped only when every sample is.
		m_timestamps.clear();
	}

	void TrackingSequence::add(const Eigen::Matrix4d& pose, double timestamp)
	{
		// Compared before the push. Once an unstamped sample is in, the counts differ, so later
		// stamps are dropped and the sequence stays unstamped.
		const bool stamped = m_timestamps.size() == m_poses.size();
		m_poses.push_back(pose);
		if (stamped)
			m_timestamps.push_back(timestamp);
	}

	Eigen::Matrix4d TrackingSequence::rawMatrix(int index) const
	{
		if (index < 0 || index >= size())
			return Eigen::Matrix4d::Identity();
		return m_poses[size_t(index)];
	}

	Eigen::Matrix4d TrackingSequence::matrix(int index) const
	{
		if (index < 0 || index >= size())
			return Eigen::Matrix4d::Identity();
		return m_registration * m_poses[size_t(index)] * m_calibration;
	}

	Eigen::Matrix4d TrackingSequence::matrix(double time) const
	{
		if (m_poses.empty())
			return Eigen::Matrix4d::Identity();
		const double t = time - m_temporalOffset;
		double position = t;
		if (hasTimestamps())
		{
			// Fractional sample position of t between the neighbouring stamps.
			const auto upper = std::upper_bound(m_timestamps.begin(), m_timestamps.end(), t);
			if (upper == m_timestamps.begin())
				position = 0.0;
			else if (upper == m_timestamps.end())
				position = double(size() - 1);
			else
			{
				// upper is the first stamp after t, so k is the last one at or before it. With
				// stamps 10, 20, 40 and t = 25, k = 1, span = 20 and the position is 1.25.
				const size_t k = size_t(upper - m_timestamps.begin()) - 1;
				const double span = m_timestamps[k + 1] - m_timestamps[k];
				position = double(k) + (span > 0.0 ? (t - m_timestamps[k]) / span : 0.0);
			}
		}
		return m_registration * interpolated(position) * m_calibration;
	}

	Eigen::Matrix4d TrackingSequence::interpolated(double position) const
	{
		// Written as a negation so that a NaN position also takes the first sample. Callers must
		// make sure there is at least one pose.
		if (!(position > 0.0))
			return m_poses.front();
		if (position >= double(size() - 1))
			return m_poses.back();
		// The position is now below size() - 1, so k + 1 is a valid index.
		const size_t k = size_t(std::floor(position));
		const double f = position - double(k);
		const Eigen::Matrix4d& a = m_poses[k];
		const Eigen::Matrix4d& b = m_poses[k + 1];
		Eigen::Matrix4d result = Eigen::Matrix4d::Identity();
		const Eigen::Quaterniond qa(Eigen::Matrix3d(a.block<3, 3>(0, 0)));
		const Eigen::Quaterniond qb(Eigen::Matrix3d(b.block<3, 3>(0, 0)));
		result.block<3, 3>(0, 0) = qa.slerp(f, qb).toRotationMatrix();
		result.block<3, 1>(0, 3) = (1.0 - f) * a.block<3, 1>(0, 3) + f * b.block<3, 1>(0, 3);
		return result;
	}
}
