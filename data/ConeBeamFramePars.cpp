#include "data/ConeBeamFramePars.h"

#include "frame/sdk/ScopeGuard.h"
#include "host/core/Log.h"
#include "host/lib/Pose.h"

#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* kCategory = "CT.ConeBeamFramePars";

		void logInfo(std::string message) { Log::logLazy(Log::Info, kCategory, [&] { return std::move(message); }); }

		Eigen::Vector3d vec3(const double* v) { return {v[0], v[1], v[2]}; }

		void put3(const Eigen::Vector3d& v, double* out)
		{
			for (int k = 0; k < 3; ++k)
				out[k] = v[k];
		}

		bool isIdentityWithin(const Eigen::Matrix4d& m, double tolerance)
		{
			for (int r = 0; r < 4; ++r)
				for (int c = 0; c < 4; ++c)
				{
					const double d = m(r, c);
					const bool ok = r == c ? std::abs(d - 1.0) <= tolerance * std::min(std::abs(d), 1.0) : std::abs(d) <= tolerance;
					if (!ok)
						return false;
				}
			return true;
		}
	}

	// --- copying

	ConeBeamFramePars::ConeBeamFramePars(const ConeBeamFramePars& other)
		: m_motionTags(other.m_motionTags)
		, m_splitAngles(other.m_splitAngles)
		, m_splitCenter(other.m_splitCenter)
		, m_detPars(other.m_detPars)
		, m_affinePars(other.m_affinePars)
		, m_trackingTimestamps(other.m_trackingTimestamps)
		, m_trackingStart(other.m_trackingStart)
		, m_isoFrames(other.m_isoFrames)
		, m_isoMatrices(other.m_isoMatrices)
		, m_isoSteps(other.m_isoSteps)
		, m_isoReferenceZone(other.m_isoReferenceZone)
		, m_isoBlocks(other.m_isoBlocks)
	{
		copyTrackingFrom(other);
	}

	ConeBeamFramePars& ConeBeamFramePars::operator=(const ConeBeamFramePars& other)
	{
		if (this != &other)
		{
			ConeBeamFramePars copy(other);
			*this = std::move(copy);
		}
		return *this;
	}

	ConeBeamFramePars::~ConeBeamFramePars() = default;

	void ConeBeamFramePars::copyTrackingFrom(const ConeBeamFramePars& other)
	{
		m_tracking.clear();
		m_tracking.reserve(other.m_tracking.size());
		for (const auto& sequence : other.m_tracking)
			m_tracking.push_back(sequence ? std::make_unique<TrackingSequence>(*sequence) : nullptr);
	}

	// --- motion flags

	void ConeBeamFramePars::resize(int n)
	{
		if (n >= 0)
			m_detPars.resize(size_t(n) * 6, 0.0);
	}

	void ConeBeamFramePars::setMotionTag(int frame, bool on)
	{
		if (frame < 0)
			return;
		if (size_t(frame) >= m_motionTags.size())
			m_motionTags.resize(size_t(frame) + 1, false);
		m_motionTags[size_t(frame)] = on;
	}

	void ConeBeamFramePars::resizeMotion(int n)
	{
		if (n >= 0)
			m_motionTags.resize(size_t(n), false);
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

	// --- detector corrections

	bool ConeBeamFramePars::setDetPars(int frame, const double* v, int count)
	{
		if (frame < 0 || frame >= frameCount() || (count > 0 && !v))
			return false;
		for (int k = 0; k < std::min(count, 6); ++k)
			m_detPars[6 * size_t(frame) + size_t(k)] = v[k];
		if (count > 6 && hasAffineValues(frame))
			for (int k = 6; k < std::min(count, 12); ++k)
				m_affinePars[6 * size_t(frame) + size_t(k - 6)] = v[k];
		return true;
	}

	bool ConeBeamFramePars::detPars(int frame, double* out, int count) const
	{
		if (frame < 0 || frame >= frameCount() || (count > 0 && !out))
			return false;
		for (int k = 0; k < std::min(count, 6); ++k)
			out[k] = m_detPars[6 * size_t(frame) + size_t(k)];
		if (count > 6 && hasAffineValues(frame))
			for (int k = 6; k < std::min(count, 12); ++k)
				out[k] = m_affinePars[6 * size_t(frame) + size_t(k - 6)];
		return true;
	}

	void ConeBeamFramePars::setDetPar(int frame, int k, double value)
	{
		if (frame < 0)
			return;
		if (k >= 0 && k < 6)
		{
			if (frame >= frameCount())
				resize(frame + 1);
			m_detPars[6 * size_t(frame) + size_t(k)] = value;
		}
		else if (k >= 6 && k < 12 && hasAffineValues(frame))
			m_affinePars[6 * size_t(frame) + size_t(k - 6)] = value;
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
		const double* pose = m_detPars.data() + 6 * size_t(frame);
		if (!hasAffineValues(frame))
			return Pose::eulerToMat(pose);
		const double* affine = m_affinePars.data() + 6 * size_t(frame);
		return Pose::affineToMat(vec3(pose), vec3(pose + 3), vec3(affine), vec3(affine + 3), false);
	}

	int ConeBeamFramePars::detMatrixAll(std::vector<int>& frames, MatrixList& matrices)
	{
		const int n = frameCount();
		resizeMotion(n);
		frames.clear();
		matrices.clear();
		// NaN counts as a correction: it is not exactly zero.
		const auto isZero = [](const double* v) { return std::all_of(v, v + 6, [](double x) { return x == 0.0; }); };
		for (int i = 0; i < n; ++i)
		{
			const bool none = isZero(m_detPars.data() + 6 * size_t(i)) && (!hasAffineValues(i) || isZero(m_affinePars.data() + 6 * size_t(i)));
			m_motionTags[size_t(i)] = !none;
			if (none)
				continue;
			frames.push_back(i);
			matrices.push_back(detMatrix(i));
		}
		return int(frames.size());
	}

	Eigen::Matrix4d ConeBeamFramePars::computeMat(const double* p, int i) const
	{
		if (!p || i < 0)
			return Eigen::Matrix4d::Identity();
		if (!isAffineMode())
			return Pose::eulerToMat(p + 6 * size_t(i));
		const double* set = p + 12 * size_t(i);
		return Pose::affineToMat(vec3(set), vec3(set + 3), vec3(set + 6), vec3(set + 9), false);
	}

	void ConeBeamFramePars::computePars(const Eigen::Matrix4d& m, double* p, int i) const
	{
		if (!p || i < 0)
			return;
		if (!isAffineMode())
		{
			Pose::matToEuler(m, p + 6 * size_t(i));
			return;
		}
		Eigen::Vector3d a, b, c, d;
		Pose::matToAffine(m, a, b, c, d, false);
		double* set = p + 12 * size_t(i);
		put3(a, set);
		put3(b, set + 3);
		put3(c, set + 6);
		put3(d, set + 9);
	}

	void ConeBeamFramePars::setAffineMode(bool on)
	{
		if (on)
			m_affinePars.resize(m_detPars.size(), 0.0);
		else
			m_affinePars.clear();
	}

	// --- split angles

	double ConeBeamFramePars::splitAngle(int frame) const { return frame >= 0 && size_t(frame) < m_splitAngles.size() ? m_splitAngles[size_t(frame)] : 0.0; }

	void ConeBeamFramePars::setSplitAngle(int frame, double angle)
	{
		if (frame < 0)
			return;
		if (size_t(frame) >= m_splitAngles.size())
			m_splitAngles.resize(size_t(frame) + 1, 0.0);
		m_splitAngles[size_t(frame)] = angle;
	}

	Eigen::Matrix4d ConeBeamFramePars::detMatrix2(int frame) const
	{
		if (frame < 0 || size_t(frame) >= m_splitAngles.size())
			return Eigen::Matrix4d::Identity();
		const Eigen::Matrix4d c = Pose::translationMatrix(m_splitCenter);
		const Eigen::Matrix4d r = Pose::eulerToMat(Eigen::Vector3d::Zero(), Eigen::Vector3d(m_splitAngles[size_t(frame)], 0.0, 0.0));
		return c.inverse() * r * c;
	}

	// --- iso-matrices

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
		Eigen::Matrix4d tracked = Eigen::Matrix4d::Identity();
		if (!m_tracking.empty())
		{
			// Slot 0 covers every frame before slot 1 starts, whatever its own start frame.
			size_t s = 0;
			while (s + 1 < m_trackingStart.size() && m_trackingStart[s + 1] <= frame)
				++s;
			if (s < m_tracking.size() && m_tracking[s])
			{
				const TrackingSequence& sequence = *m_tracking[s];
				if (sequence.hasTimestamps() && size_t(frame) < m_trackingTimestamps.size())
					tracked = sequence.matrix(m_trackingTimestamps[size_t(frame)]);
				else
					tracked = sequence.matrix(frame - (s < m_trackingStart.size() ? m_trackingStart[s] : 0));
			}
		}
		// Inside the reference zone (outside block form) the stored iso-matrices do not apply.
		if (m_isoReferenceZone.size() == 2 && m_isoBlocks.empty() && m_isoReferenceZone[0] <= frame && frame <= m_isoReferenceZone[1])
			return tracked;
		return tracked * isoMat(frame);
	}

	int ConeBeamFramePars::keyIndex(int frame) const
	{
		const auto found = std::find(m_isoFrames.begin(), m_isoFrames.end(), frame);
		return found == m_isoFrames.end() ? -1 : int(found - m_isoFrames.begin());
	}

	void ConeBeamFramePars::setIsoMatrix(int frame, const Eigen::Matrix4d& m)
	{
		const int count = int(std::min(m_isoFrames.size(), m_isoMatrices.size()));
		int d = -1, c = -1;
		for (int k = 0; k < count; ++k)
		{
			if (m_isoFrames[size_t(k)] == frame)
				d = k;
			if (m_isoFrames[size_t(k)] == frame + 1)
				c = k;
		}
		const auto insertAt = [this](int index, int key, const Eigen::Matrix4d& matrix) {
			m_isoFrames.insert(m_isoFrames.begin() + index, key);
			m_isoMatrices.insert(m_isoMatrices.begin() + index, matrix);
		};
		if (d >= 0 && c >= 0)
			m_isoMatrices[size_t(d)] = m;
		else if (d >= 0)
		{
			// The next frame keeps the matrix that was in force.
			const Eigen::Matrix4d old = m_isoMatrices[size_t(d)];
			m_isoMatrices[size_t(d)] = m;
			insertAt(d + 1, frame + 1, old);
		}
		else if (c >= 0)
			insertAt(c, frame, m);
		else
		{
			Eigen::Matrix4d previous = Eigen::Matrix4d::Identity();
			int p = 0;
			while (p < count && m_isoFrames[size_t(p)] <= frame)
				previous = m_isoMatrices[size_t(p++)];
			insertAt(p, frame, m);
			insertAt(p + 1, frame + 1, previous);
		}
	}

	void ConeBeamFramePars::addIsoMatrix(int frame, const Eigen::Matrix4d& m, bool compose, const Eigen::Matrix4d* step)
	{
		const int k = keyIndex(frame);
		if (k >= 0)
		{
			if (size_t(k) < m_isoMatrices.size())
				m_isoMatrices[size_t(k)] = compose ? Eigen::Matrix4d(m_isoMatrices[size_t(k)] * m) : m;
			if (step && size_t(k) < m_isoSteps.size())
				m_isoSteps[size_t(k)] = *step;
			return;
		}
		m_isoFrames.push_back(frame);
		m_isoMatrices.push_back(m);
		if (step)
			m_isoSteps.push_back(*step);
	}

	void ConeBeamFramePars::removeIsoMatrix(int frame)
	{
		const int k = keyIndex(frame);
		if (k < 0 || size_t(k) >= m_isoMatrices.size())
			return;
		Eigen::Matrix4d jump = m_isoMatrices[size_t(k)].inverse();
		if (k > 0)
			jump = jump * m_isoMatrices[size_t(k) - 1];
		for (size_t j = size_t(k) + 1; j < m_isoMatrices.size(); ++j)
			m_isoMatrices[j] = m_isoMatrices[j] * jump;
		m_isoFrames.erase(m_isoFrames.begin() + k);
		m_isoMatrices.erase(m_isoMatrices.begin() + k);
	}

	int ConeBeamFramePars::isoMatrixAll(MatrixList& matrices, std::vector<int>& frames) const
	{
		matrices = m_isoMatrices;
		frames = m_isoFrames;
		return int(std::min(matrices.size(), frames.size()));
	}

	int ConeBeamFramePars::isoMatrixCount() const { return isBlockForm() ? int(m_isoBlocks.size() / 2) : int(m_isoMatrices.size()); }

	int ConeBeamFramePars::isoMatrixParsAll(double* p) const
	{
		if (!p)
			return 0;
		if (!isBlockForm())
		{
			for (size_t i = 0; i < m_isoMatrices.size(); ++i)
				computePars(m_isoMatrices[i], p, int(i));
			return int(m_isoMatrices.size());
		}
		const int blocks = isoMatrixCount();
		for (int b = 0; b < blocks; ++b)
		{
			// A block whose first frame is no key frame has no matrix of its own: it starts from the
			// identity.
			const int k = keyIndex(m_isoBlocks[2 * size_t(b)]);
			computePars(k >= 0 && size_t(k) < m_isoMatrices.size() ? m_isoMatrices[size_t(k)] : Eigen::Matrix4d::Identity(), p, b);
		}
		return blocks;
	}

	void ConeBeamFramePars::setIsoPars(int valueCount, const double* p)
	{
		if (!p || valueCount <= 0)
			return;
		// One parameter set is 12 values in affine mode: counting 6 would read past the array.
		const int n = std::min(isoMatrixCount(), valueCount / parameterSetSize());
		if (!isBlockForm())
		{
			for (int i = 0; i < n; ++i)
				m_isoMatrices[size_t(i)] = computeMat(p, i);
			return;
		}
		const bool hasZone = m_isoReferenceZone.size() == 2;
		Eigen::Matrix4d chain = Eigen::Matrix4d::Identity();
		MatrixList run;
		int b = 0;
		for (size_t i = 0; i < m_isoMatrices.size() && i < m_isoFrames.size(); ++i)
		{
			// Steps out of line with the key frames fall back to the step the matrices imply.
			Eigen::Matrix4d step = m_isoMatrices[i];
			if (i < m_isoSteps.size())
				step = m_isoSteps[i];
			else if (i > 0)
				step = m_isoMatrices[i] * m_isoMatrices[i - 1].inverse();
			run.push_back(step);
			chain = step * chain;
			const int key = m_isoFrames[i];
			std::optional<Eigen::Matrix4d> anchor;
			if (b < n && key == m_isoBlocks[2 * size_t(b)])
			{
				if (!hasZone || m_isoReferenceZone[0] != key)
					anchor = computeMat(p, b++);
				else
					anchor = m_isoMatrices[i];
			}
			else if (hasZone && m_isoReferenceZone[0] == key)
				anchor = m_isoMatrices[i];
			if (anchor)
			{
				if (run.size() >= 2)
				{
					const size_t j = i - (run.size() - 1);
					Eigen::Matrix4d previous = j == 0 ? Eigen::Matrix4d::Identity() : m_isoMatrices[j - 1];
					// The chain of the run starts at the previous matrix, so the mismatch, measured on the
					// right of the whole chain, is previous * D * previous^-1 on the right of the run alone.
					const Eigen::Matrix4d mismatch = chain.inverse() * *anchor;
					const MatrixList spread = Pose::distributeMotion2(run, previous * mismatch * previous.inverse());
					for (size_t m = 0; m + 1 < run.size(); ++m)
					{
						m_isoMatrices[j + m] = spread[m] * previous;
						previous = m_isoMatrices[j + m];
					}
				}
				chain = *anchor;
				run.clear();
			}
			m_isoMatrices[i] = chain;
		}
	}

	void ConeBeamFramePars::setIsoReferenceZone(int first, int count)
	{
		m_isoReferenceZone.clear();
		if (count >= 1)
			m_isoReferenceZone = {first, first + count - 1};
	}

	int ConeBeamFramePars::defineBlocks(int minSize)
	{
		struct Block
		{
			int start = 0, size = 0;
		};
		const int count0 = isoMatrixCount();
		if (count0 > 0)
			m_isoBlocks.clear();

		const int n = int(m_motionTags.size());
		std::vector<Block> found;
		Block largest;
		std::optional<Block> open;
		const auto close = [&] {
			if (!open)
				return;
			found.push_back(*open);
			if (open->size > largest.size)
				largest = *open;
			open.reset();
		};
		for (int i = 0; i <= n; ++i)
		{
			if (i == n)
				close();
			else if (i == 0)
				open = Block{0, 1};
			else if (m_motionTags[size_t(i)])
				close();
			else if (open)
				++open->size;
			else
				open = Block{i - 1, 2};
		}

		logInfo("All blocks without motion > " + std::to_string(minSize) + ":");
		int inBlocks = 0;
		for (const Block& block : found)
		{
			if (block.size <= minSize)
				continue;
			logInfo(std::to_string(block.start) + " - " + std::to_string(block.start + block.size - 1) + ", size " + std::to_string(block.size));
			inBlocks += block.size;
			if (block.start == largest.start)
				continue;
			if (count0 < 1)
				addIsoMatrix(block.start, Eigen::Matrix4d::Identity(), false, nullptr);
			else
			{
				m_isoBlocks.push_back(block.start);
				m_isoBlocks.push_back(block.start + block.size - 1);
			}
		}
		logInfo("Largest block without motion starting at " + std::to_string(largest.start) + ", size " + std::to_string(largest.size));
		if (!found.empty() && found.front().start != largest.start)
			setIsoReferenceZone(largest.start, largest.size);
		logInfo(std::to_string(n - inBlocks) + " of " + std::to_string(n) + " are not in blocks.");

		for (int i = 0; i < n; ++i)
			m_motionTags[size_t(i)] = true;
		for (const Block& block : found)
			if (block.size > minSize)
				for (int i = block.start; i < block.start + block.size && i < n; ++i)
					m_motionTags[size_t(i)] = false;
		return int(found.size());
	}

	// --- tracking

	void ConeBeamFramePars::setTrackingSequence(TrackingSequence* s, int slot, int startFrame)
	{
		if (slot < 0)
			return;
		if (size_t(slot) >= m_tracking.size())
			m_tracking.resize(size_t(slot) + 1);
		if (size_t(slot) >= m_trackingStart.size())
			m_trackingStart.resize(size_t(slot) + 1, 0);
		if (m_tracking[size_t(slot)].get() != s)
			m_tracking[size_t(slot)].reset(s);
		m_trackingStart[size_t(slot)] = startFrame;
		while (!m_tracking.empty() && !m_tracking.back())
			m_tracking.pop_back();
	}

	TrackingSequence* ConeBeamFramePars::tracking(int slot) { return slot >= 0 && size_t(slot) < m_tracking.size() ? m_tracking[size_t(slot)].get() : nullptr; }

	const TrackingSequence* ConeBeamFramePars::tracking(int slot) const
	{
		return slot >= 0 && size_t(slot) < m_tracking.size() ? m_tracking[size_t(slot)].get() : nullptr;
	}

	void ConeBeamFramePars::clearTracking()
	{
		m_tracking.clear();
		m_trackingStart.clear();
		m_trackingTimestamps.clear();
	}

	void ConeBeamFramePars::setTrackingDelayAndRegistration(double delay, const Eigen::Matrix4d& r, int slot)
	{
		TrackingSequence* sequence = tracking(slot);
		TrackingSequence* first = tracking(0);
		// The average is taken over slot 0; without it there is nothing to register against.
		if (!sequence || !first)
			return;
		sequence->setTemporalOffset(delay);
		sequence->setCalibration(Eigen::Matrix4d::Identity());
		sequence->setRegistration(Eigen::Matrix4d::Identity());
		const bool useTimes = !m_trackingTimestamps.empty() && sequence->hasTimestamps();

		const Eigen::Matrix4d savedRegistration = first->registration();
		const Eigen::Matrix4d savedCalibration = first->calibration();
		Kestrion::Utils::ScopeGuard restore([&] {
			first->setRegistration(savedRegistration);
			first->setCalibration(savedCalibration);
		});
		if (slot != 0)
		{
			first->setRegistration(Eigen::Matrix4d::Identity());
			first->setCalibration(Eigen::Matrix4d::Identity());
		}
		else
			restore.disarm();

		// With time stamps only the samples that have a frame time can be averaged.
		const int n = useTimes ? std::min(first->size(), int(m_trackingTimestamps.size())) : first->size();
		std::vector<int> indices(size_t(std::max(n, 0)));
		for (int k = 0; k < n; ++k)
			indices[size_t(k)] = k;
		const Eigen::Matrix4d average = Pose::computeAveragePose(indices.begin(), indices.end(), [&](std::vector<int>::iterator& it) {
			return useTimes ? first->matrix(m_trackingTimestamps[size_t(*it)]) : first->matrix(*it);
		});
		sequence->setCalibration(average.inverse() * r);
		if (!isIdentityWithin(r, 1e-12))
			sequence->setRegistration(r.inverse());
	}

	// --- whole record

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
		std::fill(m_affinePars.begin(), m_affinePars.end(), 0.0);
		std::fill(m_splitAngles.begin(), m_splitAngles.end(), 0.0);
		if (!m_motionTags.empty())
			m_motionTags.clear();
		else
		{
			m_motionTags.assign(size_t(frameCount()), true);
			if (!m_motionTags.empty())
				logInfo("Marked all frames.");
		}
		clearIso();
	}
}
