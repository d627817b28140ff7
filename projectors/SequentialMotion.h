#pragma once
// Motion statistics of a frame-by-frame 2D/3D registration of a projection set in the legacy
// geometry. Per frame the registration reports two similarity values; their relative change
// decides whether the frame moved. For sets whose per-frame iso-matrices carry a known motion
// (simulated data) those poses are kept at construction as ground truth, and computeError
// reports how much of it was found.
//
// Pose parameters are the six values of Pose::matToEuler (translation, then Euler angles).
#include "data/ConeBeamFramePars.h"
#include "host/lib/SharedImageSet.h"

#include <vector>

namespace Kestrion::CT
{
	class SequentialMotion
	{
	public:
		/// Reads the ground truth from the set's legacy geometry; a set without cone-beam metadata
		/// has none.
		explicit SequentialMotion(SharedImageSet& set);

		/// Empties the similarity lists and the history.
		void clear();
		/// Records frame `frame`'s similarities; true when the frame counts as moved. False and
		/// nothing recorded for a frame outside the set.
		bool setSimRatio(int frame, double first, double second, int mode);
		/// Keeps the frames (and their matrices) whose recorded improvement exceeds the threshold
		/// and sets every listed frame's motion tag accordingly; an unrecorded frame counts as 0 %.
		void chooseFramesToUse(std::vector<int>& frames, ConeBeamFramePars::MatrixList& matrices);
		/// Per frame: whether its ground-truth pose differs from the previous frame's (frame 0 is
		/// compared with the last). Empty, and the out lists untouched, without ground truth.
		std::vector<bool> analyzeGroundTruth(std::vector<bool>* motionFlags = nullptr, std::vector<double>* changeSums = nullptr,
			std::vector<double>* absSums = nullptr);
		/// Mean pose error of the current poses against the ground truth for one parameter (0..5)
		/// or all six (any other value); with ground truth and all six, logs a report and extends
		/// the history.
		double computeError(int component, bool absolute, bool shortReport);
		/// Logs a pose (by default frame 0's detector motion) against the last frame's ground truth.
		void printLastFirstDiff(const double* pose = nullptr) const;

		double motionThreshold() const { return m_motionThreshold; }
		void setMotionThreshold(double threshold) { m_motionThreshold = threshold; }
		const std::vector<double>& groundTruth() const { return m_groundTruth; }
		const std::vector<std::vector<double>>& simRatios() const { return m_simRatios; }
		const std::vector<double>& history() const { return m_history; }

	private:
		/// The set's current legacy frame parameters, or null without metadata.
		ConeBeamFramePars* currentFramePars() const;
		int frameCount() const { return m_set.size(); }
		double recordedPercent(int frame) const;

		SharedImageSet& m_set;
		double m_motionThreshold = 0.005;
		std::vector<double> m_groundTruth;
		ConeBeamFramePars m_framePars;
		std::vector<std::vector<double>> m_simRatios;
		std::vector<double> m_history;
	};
}
