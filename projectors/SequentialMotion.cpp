#include "projectors/SequentialMotion.h"

#include "data/ConeBeamMetadata.h"
#include "host/core/Log.h"
#include "host/lib/Pose.h"

#include <Eigen/LU>

#include <array>
#include <cmath>
#include <iomanip>
#include <sstream>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* logCategory = "CT.SequentialMotion";
		constexpr double noMotion = 1e-7;

		std::array<double, 6> euler(const Eigen::Matrix4d& m)
		{
			std::array<double, 6> p{};
			Pose::matToEuler(m, p.data());
			return p;
		}

		void info(const std::ostringstream& s) { Log::log(Log::Info, logCategory, s.str()); }

		/// A ratio of the report; a zero denominator (no frame of that kind) shows 0.
		double percentOf(double part, double whole) { return whole != 0.0 ? 100.0 * part / whole : 0.0; }
	}

	SequentialMotion::SequentialMotion(SharedImageSet& set)
		: m_set(set)
	{
		const int n = frameCount();
		if (const auto* metadata = ConeBeamMetadata::get(std::as_const(set)))
			m_framePars = metadata->geometry().framePars;
		else
			return;
		m_groundTruth.assign(size_t(6 * n), 0.0);
		bool moved = false;
		for (int i = 0; i < n; ++i)
		{
			const auto p = euler(m_framePars.isoMatrix(i));
			for (int k = 0; k < 6; ++k)
			{
				m_groundTruth[size_t(k * n + i)] = p[size_t(k)];
				moved |= std::abs(p[size_t(k)]) > noMotion;
			}
		}
		if (!moved)
			m_groundTruth.clear();
	}

	ConeBeamFramePars* SequentialMotion::currentFramePars() const
	{
		auto* metadata = ConeBeamMetadata::get(m_set);
		return metadata ? &metadata->geometry().framePars : nullptr;
	}

	void SequentialMotion::clear()
	{
		m_simRatios.clear();
		m_history.clear();
	}

	bool SequentialMotion::setSimRatio(int frame, double first, double second, int mode)
	{
		const int n = frameCount();
		if (frame < 0 || frame >= n)
			return false;
		m_simRatios.resize(3);
		for (auto& list : m_simRatios)
			if (int(list.size()) < n)
				list.resize(size_t(n), 0.0);
		double ratio = 0.0;
		if (first > 0.0)
		{
			ratio = second / first - 1.0;
			if (mode != 0)
				ratio *= 2.2 * (second - 0.5);
		}
		m_simRatios[0][size_t(frame)] = 100.0 * ratio;
		m_simRatios[1][size_t(frame)] = first;
		m_simRatios[2][size_t(frame)] = second;
		return m_motionThreshold <= 0.0 || ratio > m_motionThreshold;
	}

	double SequentialMotion::recordedPercent(int frame) const
	{
		if (m_simRatios.empty() || frame < 0 || frame >= int(m_simRatios[0].size()))
			return 0.0;
		return m_simRatios[0][size_t(frame)];
	}

	void SequentialMotion::chooseFramesToUse(std::vector<int>& frames, ConeBeamFramePars::MatrixList& matrices)
	{
		if (m_motionThreshold <= 0.0 || frames.empty())
			return;
		ConeBeamFramePars* pars = currentFramePars();
		std::vector<int> keptFrames;
		ConeBeamFramePars::MatrixList keptMatrices;
		for (size_t i = 0; i < frames.size(); ++i)
		{
			const int f = frames[i];
			const bool moved = m_motionThreshold < 0.01 * recordedPercent(f);
			if (pars && f >= 0)
				pars->setMotionTag(f, moved);
			if (moved)
			{
				keptFrames.push_back(f);
				if (i < matrices.size())
					keptMatrices.push_back(matrices[i]);
			}
		}
		frames = std::move(keptFrames);
		matrices = std::move(keptMatrices);
	}

	std::vector<bool> SequentialMotion::analyzeGroundTruth(std::vector<bool>* motionFlags, std::vector<double>* changeSums, std::vector<double>* absSums)
	{
		if (m_groundTruth.empty())
			return {};
		const int n = frameCount();
		std::vector<bool> changed(static_cast<size_t>(n), false);
		if (motionFlags)
			motionFlags->assign(size_t(n), false);
		for (auto* list : {changeSums, absSums})
			if (list)
				list->assign(size_t(n), 0.0);
		for (int i = 0; i < n; ++i)
		{
			const int previous = i == 0 ? n - 1 : i - 1;
			bool differs = false, moved = false;
			double change = 0.0, absolute = 0.0;
			for (int k = 0; k < 6; ++k)
			{
				const double p = m_groundTruth[size_t(k * n + i)], q = m_groundTruth[size_t(k * n + previous)];
				differs |= std::abs(p - q) > 0.0;
				moved |= std::abs(p) > noMotion;
				change += std::abs(p - q);
				absolute += std::abs(p);
			}
			changed[size_t(i)] = differs;
			if (motionFlags)
				(*motionFlags)[size_t(i)] = moved;
			if (changeSums)
				(*changeSums)[size_t(i)] = change;
			if (absSums)
				(*absSums)[size_t(i)] = absolute;
		}
		return changed;
	}

	double SequentialMotion::computeError(int component, bool absolute, bool shortReport)
	{
		const int n = frameCount();
		const bool all = component < 0 || component > 5;
		const bool g = !m_groundTruth.empty();
		std::vector<bool> absMoved;
		std::vector<double> changeSums, absSums;
		const std::vector<bool> relChanged = analyzeGroundTruth(&absMoved, &changeSums, &absSums);
		const ConeBeamFramePars* pars = currentFramePars();
		const ConeBeamFramePars none;
		if (!pars)
			pars = &none;
		const std::vector<double>* percents = m_simRatios.empty() ? nullptr : &m_simRatios[0];
		auto percentAt = [&](int j) -> const double* { return percents && j < int(percents->size()) ? &(*percents)[size_t(j)] : nullptr; };

		int truthCount = 0, found = 0, falsePositives = 0, movedCount = 0;
		int smallestFoundFrame = -1, biggestMissedFrame = -1;
		double smallestFound = 0.0, biggestMissed = 0.0;
		double smallestWithMotion = 10000000.0, largestWithoutMotion = 0.0;
		double total = 0.0, gtTotal = 0.0, motionErr = 0.0, motionGt = 0.0, movedErr = 0.0, movedGt = 0.0;
		for (int j = 0; j < n; ++j)
		{
			auto e = euler(pars->isoMatrix(j));
			if (g)
			{
				for (int k = 0; k < 6; ++k)
					e[size_t(k)] -= m_groundTruth[size_t(k * n + j)];
				const bool detected = pars->hasMotion(j);
				const bool truth = absolute ? absMoved[size_t(j)] : relChanged[size_t(j)];
				const double* percent = percentAt(j);
				if (truth)
				{
					++truthCount;
					if (detected)
					{
						++found;
						if (smallestFoundFrame < 0 || changeSums[size_t(j)] < smallestFound)
							smallestFound = changeSums[size_t(j)], smallestFoundFrame = j;
					}
					else if (biggestMissedFrame < 0 || changeSums[size_t(j)] > biggestMissed)
						biggestMissed = changeSums[size_t(j)], biggestMissedFrame = j;
					if (percent)
						smallestWithMotion = std::min(smallestWithMotion, *percent);
				}
				else
				{
					falsePositives += detected;
					if (percent)
						largestWithoutMotion = std::max(largestWithoutMotion, *percent);
				}
				movedCount += absMoved[size_t(j)];
			}
			double err = 0.0;
			if (all)
				for (double v : e)
					err += std::abs(v);
			else
				err = std::abs(e[size_t(component)]);
			total += err;
			if (g)
			{
				gtTotal += absSums[size_t(j)];
				if (relChanged[size_t(j)])
					motionErr += err, motionGt += absSums[size_t(j)];
				if (absMoved[size_t(j)])
					movedErr += err, movedGt += absSums[size_t(j)];
			}
		}

		const double c = all ? 6.0 : 1.0;
		const double divisor = c * n;
		const double mean = n > 0 ? total / divisor : 0.0;
		if (truthCount > 0)
			motionErr /= c * truthCount, motionGt /= c * truthCount;
		if (movedCount > 0)
			movedErr /= c * movedCount, movedGt /= c * movedCount;
		if (!g || !all)
			return mean;

		const double gtMean = gtTotal / divisor;
		if (percents && !percents->empty())
		{
			std::ostringstream s;
			s << "Smallest similarity improvement with motion " << smallestWithMotion << "%, largest without " << largestWithoutMotion << "%";
			info(s);
		}
		{
			std::ostringstream s;
			if (absolute)
				s << "Found " << found << "/" << movedCount << " frames with absolute motion, " << falsePositives << " false positives";
			else
				s << "Found " << found << "/" << truthCount << " frames with relative motion (" << movedCount << "/" << n << " are moved from iso-center), "
				  << falsePositives << " false positives";
			info(s);
		}
		{
			std::ostringstream s;
			s << "Overall pose distance " << mean << " per frame, " << motionErr << " per motion frame, " << movedErr << " per moved frame";
			info(s);
		}
		{
			std::ostringstream s;
			s << "Ground-truth distance " << gtMean << " per frame, " << motionGt << " per motion frame, " << movedGt << " per moved frame";
			info(s);
		}
		{
			std::ostringstream s;
			s << std::setprecision(3) << "Remaining motion " << percentOf(mean, gtMean) << "% per frame, " << percentOf(motionErr, motionGt) << "% per motion frame, "
			  << percentOf(movedErr, movedGt) << "% per moved frame";
			info(s);
		}
		if (smallestFoundFrame >= 0)
		{
			std::ostringstream s;
			s << "Smallest found relative motion sum " << smallestFound << " in frame " << smallestFoundFrame + 1;
			info(s);
		}
		if (biggestMissedFrame >= 0)
		{
			std::ostringstream s;
			s << "Biggest missed relative motion sum " << biggestMissed << " in frame " << biggestMissedFrame + 1;
			info(s);
		}
		if (!shortReport)
			m_history.insert(m_history.end(), {double(truthCount), double(found), double(falsePositives), largestWithoutMotion});
		m_history.push_back(mean / gtMean);
		return mean;
	}

	void SequentialMotion::printLastFirstDiff(const double* pose) const
	{
		const int n = frameCount();
		std::array<double, 6> own{};
		if (!pose)
		{
			if (const auto* metadata = ConeBeamMetadata::get(std::as_const(m_set)); metadata && n > 0)
			{
				const ConeBeamGeometry& geometry = metadata->geometry();
				const Eigen::Matrix4d p = geometry.modelMatrix(0, n) * geometry.isoMatrix().inverse();
				const Eigen::Matrix4d d0 = geometry.framePars.detMatrix(0);
				own = euler((p.inverse() * d0 * p).inverse());
			}
			pose = own.data();
		}
		std::ostringstream s;
		s << "Last-first diff: ";
		if (m_groundTruth.empty())
		{
			for (int k = 0; k < 6; ++k)
				s << pose[k] << " ";
		}
		else
		{
			double sum = 0.0;
			for (int k = 0; k < 6; ++k)
			{
				const double d = pose[k] - m_groundTruth[size_t(k * n + n - 1)];
				sum += std::abs(d);
				s << d << " ";
			}
			s << "(abs. mean " << sum / 6.0 << ")";
		}
		info(s);
	}
}
