// Runs of the registration: the default optimiser per parameter mode and compute, once for the
// focus frame, over the global parameters, or frame after frame with motion tags.
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "data/GeometryGenerator.h"
#include "host/core/Log.h"
#include "host/lib/HistogramDataComponent.h"
#include "host/lib/Pose.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImageSet.h"
#include "projectors/SequentialMotion.h"
#include "registration/Gl2D3DRegistration.h"

#include <fmt/format.h>

#include <cmath>
#include <string>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* kRunCategory = "CT.Gl2D3DRegistration";
		constexpr const char* kRunText = "Computing 2D-3D registration...";

		Selection onlyFrame(int frame)
		{
			Selection s;
			s.setSingle(frame);
			return s;
		}

		/// Why a run ended, as an algorithm status.
		int statusOf(const Optimizer& optimizer)
		{
			if (optimizer.lastResult() == Optimizer::Cancelled)
				return Algorithm::Cancelled;
			return optimizer.successfulEvaluations() > 0 ? Algorithm::Success : Algorithm::Error;
		}
	}

	std::shared_ptr<Optimizer> Gl2D3DRegistration::createDefaultOptimizer() const
	{
		if (!legacy())
		{
			std::shared_ptr<Optimizer> optimizer = GeometryGeneratorOptimizingAlgorithm::createDefaultOptimizer();
			if (optimizer)
				optimizer->setProgress(progress());
			return optimizer;
		}
		const ParameterMode mode = p_parameterMode.value();
		const int n = mode == Global ? ConeBeamParameters::numPars() : 6;
		auto optimizer = std::make_shared<OptimizerNL>(n, 34, nullptr, std::vector<std::string>{});
		// Settings A to D: tolerance, initial step, evaluation cap, log level.
		optimizer->setTolerance(0.01);
		optimizer->setInitialStep(mode == Detector ? 3.0 : 1.0);
		optimizer->setMaxEvaluations(0);
		optimizer->setLogLevel(mode == Detector ? 0 : 1);
		std::vector<bool> selection(size_t(n), true);
		if (mode == Detector)
			selection[2] = false;
		else if (mode == Global)
			for (int k = 0; k < n; ++k)
				selection[size_t(k)] = k >= 9 && k <= 14;
		optimizer->setSelection(selection);
		optimizer->setProgress(progress());
		return optimizer;
	}

	int Gl2D3DRegistration::judgeFinalSimilarity()
	{
		const double similarity = evaluate();
		const std::string text = "final similarity " + std::to_string(similarity);
		if (std::isnan(similarity))
		{
			Log::log(Log::Error, kRunCategory, "The registration failed: the " + text + " (no pixel of a shot and its DRR counts: the volume left every shot's view or the masks leave nothing)");
			return Error;
		}
		if (m_reportsMisses && similarity < kGoodSimilarity)
			Log::log(Log::Warning, kRunCategory,
				"The registration ended with the " + text + " of at most 2: the DRRs match the shots poorly, the start pose may lie outside the capture range");
		else
			Log::log(Log::Info, kRunCategory, "The registration ended with the " + text);
		return Success;
	}

	void Gl2D3DRegistration::compute()
	{
		m_status = Error;
		if (!ConeBeamMetadata::get(*m_shots))
		{
			Log::log(Log::Error, kRunCategory, "The shots carry no cone-beam geometry");
			m_status = Unusable;
			return;
		}
		if (m_shots->empty())
		{
			Log::log(Log::Error, kRunCategory, "There are no shots to register");
			m_status = Unusable;
			return;
		}
		// DRRs of a volume of one value show nothing that could move: any pose would be "found".
		if (m_volume && !m_volume->empty())
			if (const auto [low, high] = HistogramDataComponent(*m_volume).minmaxOriginal(0); low >= high)
			{
				Log::log(Log::Error, kRunCategory,
					low > high ? std::string("The volume holds no value to register the shots to")
							   : "The volume holds the single value " + fmt::format("{:g}", low) + " everywhere: its DRRs show nothing to register the shots to");
				m_status = Unusable;
				return;
			}
		if (legacy())
		{
			if (p_parameterMode.value() == Detector && m_shots->size() > 1)
				Log::log(Log::Warning, kRunCategory,
					"parameterMode = Detector moves the detector of each registered shot on its own and not the volume's pose; with " + std::to_string(m_shots->size()) +
						" shots, parameterMode = Global (2) moves the volume against all of them at once");
			runLegacy();
			return;
		}
		Selection focusOnly = m_shots->selection();
		focusOnly.setSingle(focus());
		{
			std::optional<detail::ScopedSelection> scoped;
			if (p_singleFrame.value())
				scoped.emplace(detail::scopedSelection(m_shots, focusOnly, true, true));
			GeometryGeneratorOptimizingAlgorithm::compute();
		}
		if (p_singleFrame.value())
			if (auto* entry = ConeBeamMetadata::get(*m_shots)->selectedGenerator(); entry && entry->get())
			{
				// The run only rewrote the focus frame; an empty selection lets the generator's
				// change recompute every frame.
				auto scoped = detail::scopedSelection(m_shots, Selection(), true, true);
				entry->get()->signalParametersChanged.emitSignal();
			}
	}

	void Gl2D3DRegistration::runLegacy()
	{
		if (!m_optimizer)
			m_optimizer = createDefaultOptimizer();
		if (!m_optimizer)
			return;
		Optimizer& optimizer = *m_optimizer;
		optimizer.setMinimize(false);
		optimizer.setCostFunction(this);
		optimizer.setProgressText(kRunText);
		ConeBeamGeometry& g = ConeBeamMetadata::get(*m_shots)->geometry();
		g.framePars.resize(m_shots->size());
		const ParameterMode mode = p_parameterMode.value();
		const int expected = mode == Global ? ConeBeamParameters::numPars() : 6;
		if (optimizer.dimension() != expected)
		{
			Log::log(Log::Error, kRunCategory, "The optimizer does not fit the parameter mode");
			return;
		}
		const Selection focusOnly = onlyFrame(focus());

		if (mode == Global || p_singleFrame.value())
		{
			std::vector<double> x(static_cast<size_t>(expected), 0.0);
			if (mode == Global)
				for (int k = 0; k < expected; ++k)
					x[size_t(k)] = g.par(k);
			else if (mode == Detector)
				g.framePars.detPars(focus(), x.data(), 6);
			else
				Pose::matToEuler(g.framePars.isoMat(focus()), x.data());
			{
				std::optional<detail::ScopedSelection> scoped;
				if (mode != Global || p_singleFrame.value())
					scoped.emplace(detail::scopedSelection(m_shots, focusOnly, true, true));
				optimizer.run(x);
				// The geometry ends on the vector the optimiser hands back, not on its last try.
				if (optimizer.successfulEvaluations() > 0)
					evaluate(expected, x.data(), nullptr);
			}
			m_status = statusOf(optimizer);
			if (m_status != Cancelled && judgeFinalSimilarity() != Success)
				m_status = Error;
			return;
		}
		runSequential(optimizer);
	}

	void Gl2D3DRegistration::runSequential(Optimizer& optimizer)
	{
		ConeBeamGeometry& g = ConeBeamMetadata::get(*m_shots)->geometry();
		// Shots switched to the legacy geometry after construction have no motion bookkeeping yet.
		if (!m_seqMotion)
			m_seqMotion = std::make_unique<SequentialMotion>(*m_shots);
		const ParameterMode mode = p_parameterMode.value();
		std::vector<int> frames;
		if (g.framePars.hasAnyMotion())
		{
			const std::vector<int> tagged = g.framePars.motionFrames();
			for (int f = tagged.front(); f < m_shots->size(); ++f)
				frames.push_back(f);
		}
		else
		{
			Selection selected = m_shots->selection();
			if (selected.empty())
				selected = Selection::fromAll(m_shots->size());
			frames = selected.indices(m_shots->size(), Selection::NoneSelectsNothing);
		}

		Progress* sink = optimizer.progress();
		optimizer.setProgress(nullptr);
		Progress::Task task(sink, kRunText, int(frames.size()));
		SignalBlocker block(m_shots->signalSelectionChanged);
		bool cancelled = false;
		bool failed = false;
		for (int f : frames)
		{
			m_shots->setCurrentFrame(f);
			std::vector<double> x(6), x0(6);
			if (mode == Detector)
			{
				g.framePars.detPars(f, x.data(), 6);
				x0 = x;
			}
			else
				Pose::matToEuler(g.framePars.isoMat(f), x.data());
			if (optimizer.logLevel() > 0)
				Log::log(Log::Info, kRunCategory, std::to_string(f + 1) + ": ");
			{
				auto scoped = detail::scopedSelection(m_shots, onlyFrame(f), true, true);
				optimizer.run(x);
				if (optimizer.successfulEvaluations() > 0)
					evaluate(6, x.data(), nullptr);
				else
					failed = true;
				const bool moved = m_seqMotion->setSimRatio(f, optimizer.startValue(), optimizer.finalValue(), 0);
				g.framePars.setMotionTag(f, moved);
				if (!moved)
				{
					if (mode == Iso)
						g.framePars.setIsoMatrix(f, Eigen::Matrix4d::Identity());
					else
						g.framePars.setDetPars(f, x0.data(), 6);
				}
			}
			task.incrementStep();
			if (task.wasCancelled())
			{
				cancelled = true;
				break;
			}
		}
		m_shots->setCurrentFrame(-1);
		optimizer.setProgress(sink);
		m_status = cancelled ? Cancelled : (failed ? Error : Success);
	}
}
