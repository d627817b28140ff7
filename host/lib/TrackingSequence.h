#pragma once
// A timed stream of poses from an external tracker: 4x4 rigid matrices kept in a double-ended
// queue, optionally with one time stamp per sample.
//
// The pose handed out for a sample is registration * sample * calibration: the calibration maps
// from the tracked marker into the object it is fixed to, the registration from the tracker's
// frame into the world. The temporal offset is the tracker's delay: a sample stamped t stands for
// the time t + offset, so a pose asked for at time T is the stream interpolated at T - offset.
// Between two samples translations are interpolated linearly and rotations spherically; before
// the first and after the last sample the end samples hold. An empty sequence yields the identity.
#include "host/lib/Data.h"

#include <Eigen/Core>
#include <Eigen/StdDeque>

#include <deque>
#include <vector>

namespace Kestrion
{
	class TrackingSequence : public Data
	{
	public:
		TrackingSequence() = default;
		TrackingSequence(const TrackingSequence& other) = default;
		~TrackingSequence() override = default;

		Kind kind() const override { return Kind::TrackingSequence; }

		/// Appends a sample without a time stamp.
		void add(const Eigen::Matrix4d& pose);
		/// Appends a stamped sample; stamps are expected in ascending order.
		void add(const Eigen::Matrix4d& pose, double timestamp);

		/// Number of samples.
		int size() const { return int(m_poses.size()); }
		/// True when every sample carries a time stamp (and there is at least one sample).
		bool hasTimestamps() const { return !m_poses.empty() && m_timestamps.size() == m_poses.size(); }
		/// The sample as recorded, without calibration and registration; identity outside the range.
		Eigen::Matrix4d rawMatrix(int index) const;

		/// Pose of sample `index` (identity outside the range).
		Eigen::Matrix4d matrix(int index) const;
		/// Pose at `time` on the stamps' clock, interpolated; by sample index when there are no stamps.
		Eigen::Matrix4d matrix(double time) const;

		double temporalOffset() const { return m_temporalOffset; }
		void setTemporalOffset(double offset) { m_temporalOffset = offset; }
		const Eigen::Matrix4d& calibration() const { return m_calibration; }
		void setCalibration(const Eigen::Matrix4d& calibration) { m_calibration = calibration; }
		const Eigen::Matrix4d& registration() const { return m_registration; }
		void setRegistration(const Eigen::Matrix4d& registration) { m_registration = registration; }

	private:
		Eigen::Matrix4d interpolated(double position) const;

		std::deque<Eigen::Matrix4d, Eigen::aligned_allocator<Eigen::Matrix4d>> m_poses;
		std::vector<double> m_timestamps;
		double m_temporalOffset = 0.0;
		Eigen::Matrix4d m_calibration = Eigen::Matrix4d::Identity();
		Eigen::Matrix4d m_registration = Eigen::Matrix4d::Identity();
	};
}
