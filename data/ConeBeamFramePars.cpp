#include "data/ConeBeamFramePars.h"

#include "host/core/Log.h"
#include "host/lib/Pose.h"

#include <algorithm>

namespace Kestrion::CT
{
	void ConeBeamFramePars::resize(int n) { m_detPars.resize(size_t(std::max(n, 0)) * 6, 0.0); }

	void ConeBeamFramePars::setMotionTag(int frame, bool on)
	{
		if (frame < 0)
			return;
		if (size_t(frame) >= m_motionTags.size())
			m_motionTags.resize(size_t(frame) + 1, false);
		m_motionTags[size_t(frame)] = on;
	}

	bool ConeBeamFramePars::hasMotion(int frame) const { return frame >= 0 && size_t(frame) < m_motionTags.size() && m_motionTags[size_t(frame)]; }

	bool ConeBeamFramePars::hasAnyMotion() const { return std::find(m_motionTags.begin(), m_motionTags.end(), true) != m_motionTags.end(); }

	std::vector<int> ConeBeamFramePars::motionFrames() const
	{
		std::vector<int> frames;
		for (size_t i = 0; i < m_motionTags.size(); ++i)
			if (m_motionTags[i])
				frames.push_back(int(i));
		return frames;
	}

	void ConeBeamFramePars::setDetMatrix(int frame, const Eigen::Matrix4d& m)
	{
		if (frame < 0)
			return;
		if (frame >= frameCount())
			resize(frame + 1);
		Pose::matToEuler(m, m_detPars.data() + 6 * size_t(frame));
	}

	Eigen::Matrix4d ConeBeamFramePars::detMatrix(int frame) const
	{
		if (frame < 0 || frame >= frameCount())
			return Eigen::Matrix4d::Identity();
		return Pose::eulerToMat(m_detPars.data() + 6 * size_t(frame));
	}

	Eigen::Matrix4d ConeBeamFramePars::isoMat(int frame) const
	{
		const size_t count = std::min(m_isoFrames.size(), m_isoMatrices.size());
		int best = -1;
		for (size_t k = 0; k < count; ++k)
			if (m_isoFrames[k] <= frame && (best < 0 || m_isoFrames[k] > m_isoFrames[size_t(best)]))
				best = int(k);
		return best < 0 ? Eigen::Matrix4d::Identity() : m_isoMatrices[size_t(best)];
	}

	Eigen::Matrix4d ConeBeamFramePars::isoMatrix(int frame) const
	{
		if (frame < 0)
			return Eigen::Matrix4d::Identity();
		// Inside the reference zone (outside block form) the stored iso-matrices do not apply.
		if (m_isoReferenceZone.size() == 2 && m_isoBlocks.empty() && m_isoReferenceZone[0] <= frame && frame <= m_isoReferenceZone[1])
			return Eigen::Matrix4d::Identity();
		return isoMat(frame);
	}

	void ConeBeamFramePars::addIsoMatrix(int frame, const Eigen::Matrix4d& m, bool compose, const Eigen::Matrix4d* step)
	{
		const auto found = std::find(m_isoFrames.begin(), m_isoFrames.end(), frame);
		if (found != m_isoFrames.end())
		{
			const size_t k = size_t(found - m_isoFrames.begin());
			if (k < m_isoMatrices.size())
				m_isoMatrices[k] = compose ? Eigen::Matrix4d(m_isoMatrices[k] * m) : m;
			if (step && k < m_isoSteps.size())
				m_isoSteps[k] = *step;
			return;
		}
		m_isoFrames.push_back(frame);
		m_isoMatrices.push_back(m);
		if (step)
			m_isoSteps.push_back(*step);
	}

	void ConeBeamFramePars::clearIso()
	{
		m_isoFrames.clear();
		m_isoMatrices.clear();
		m_isoSteps.clear();
		m_isoBlocks.clear();
		m_isoReferenceZone.clear();
	}

	void ConeBeamFramePars::clear()
	{
		std::fill(m_detPars.begin(), m_detPars.end(), 0.0);
		if (!m_motionTags.empty())
			m_motionTags.clear();
		else
		{
			m_motionTags.assign(size_t(frameCount()), true);
			if (!m_motionTags.empty())
				Log::logLazy(Log::Info, "CT.ConeBeamFramePars", [] { return std::string("Marked all frames."); });
		}
		clearIso();
	}
}
