/*
 * Runs an optimiser over the parameter vector of the generator selected in a projection set's
 * metadata, for the whole frame selection at once or frame by frame. A change of generator id
 * drops the optimiser and the wrapper and swaps the installed generator; compute then builds an
 * optimiser if there is none and leaves each run to optimiseOnce. That method rebuilds the wrapper
 * for the current selection, so sequential mode steers it just by narrowing the selection.
 */
#include "optimisation/GeometryGeneratorOptimizingAlgorithm.h"

#include "data/ConeBeamMetadata.h"
#include "data/GeometryGenerator.h"
#include "frame/CTFactories.h"
#include "geometry/RelativeGlobalTransformationGenerator.h"
#include "host/core/Log.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImageSet.h"
#include "optimisation/GeometryAlgorithm.h"

#include <vector>

namespace Kestrion::CT
{
	namespace
	{
		void logError(const char* message) { Log::log(Log::Error, "", message); }

		/// Sets a selection on the set without announcing it, and puts the previous one back, again
		/// silently, when it ends.
		class QuietSelection
		{
		public:
			QuietSelection(SharedImageSet& set, const Selection& selection)
				: m_set(set)
				, m_previous(set.selection())
			{
				// The blocker lives as long as the constructor body, so selection changes made by
				// others during the guard's lifetime are still announced.
				SignalBlocker block(m_set.signalSelectionChanged);
				m_set.setSelection(selection);
			}
			~QuietSelection()
			{
				SignalBlocker block(m_set.signalSelectionChanged);
				m_set.setSelection(m_previous);
			}
			// A copy would put the previous selection back a second time, possibly over a newer
			// one.
			QuietSelection(const QuietSelection&) = delete;
			QuietSelection& operator=(const QuietSelection&) = delete;

		private:
			SharedImageSet& m_set;
			Selection m_previous;
		};

		std::vector<std::string> namesOf(const GeometryGeneratorParameterWrapper& wrapper)
		{
			std::vector<std::string> names;
			for (int i = 0; i < wrapper.dim(); ++i)
				names.push_back(wrapper.name(i));
			return names;
		}
	}

	GeometryGeneratorOptimizingAlgorithm::GeometryGeneratorOptimizingAlgorithm(SharedImageSet* projections)
		: m_projections(projections)
	{
		p_generatorId.setType(PropertiesDetail::ParamType(9));
		p_generatorId.setAttribute("values", GeometryAlgorithm::generatorChoices());
		p_generatorId.signalValueChanged.connect(this, [this] { onGeneratorIdChanged(); });
		const auto* metadata = m_projections ? ConeBeamMetadata::get(*m_projections) : nullptr;
		// Generators belong to the per-frame form of the geometry, and createDefaultOptimizer
		// refuses a legacy set, so the two settings are hidden there.
		if (!metadata || metadata->usingLegacyGeometry())
		{
			p_generatorId.setAttribute("hidden", "true");
			p_sequentialMode.setAttribute("hidden", "true");
		}
	}

	GeometryGeneratorOptimizingAlgorithm::~GeometryGeneratorOptimizingAlgorithm()
	{
		// The connected lambdas capture this, so they are cut off before the members they use go
		// away.
		disconnectAllSignals();
		m_wrapper.reset();
	}

	void GeometryGeneratorOptimizingAlgorithm::onGeneratorIdChanged()
	{
		// Its dimension and parameter names were taken from the previous generator; the next
		// compute builds a new one.
		m_optimizer.reset();
		auto* metadata = ConeBeamMetadata::get(*m_projections);
		if (!metadata)
			return;
		// The wrapper refers to the generator that may be removed below.
		m_wrapper.reset();
		if (!m_installedKey.empty())
		{
			metadata->removeGenerator(m_installedKey);
			m_installedKey.clear();
		}
		// A generator of the chosen kind is already selected and is used as it is. The installed
		// key stays empty, so a later change of id does not remove a generator that was not
		// installed here.
		if (const auto* entry = metadata->selectedGenerator(); entry && entry->get() && entry->get()->id() == p_generatorId.value())
			return;
		if (p_generatorId.value() == "none")
			return;
		auto generator = Singleton<GeometryGeneratorFactory>::instance().create(p_generatorId.value(), std::cref(*m_projections));
		if (!generator)
			return;
		if (auto* relative = dynamic_cast<RelativeGlobalTransformationGenerator*>(generator.get()))
			relative->m_transformationSetup->p_useIsoCenterParameters.setValue(true);
		// Setup of the new generator has to happen before the next statement, which moves it into
		// the metadata.
		generator->signalParametersChanged.connect(this, [this] { signalParametersChanged.emitSignal(); });
		m_installedKey = metadata->addGenerator(std::move(generator), true, true);
	}

	std::shared_ptr<Optimizer> GeometryGeneratorOptimizingAlgorithm::createDefaultOptimizer() const
	{
		auto* metadata = ConeBeamMetadata::get(*m_projections);
		if (!metadata || metadata->usingLegacyGeometry())
		{
			logError("Legacy geometry detected, cannot create optimizer");
			return {};
		}
		if (p_generatorId.value() == "none")
			return {};
		const auto* entry = metadata->selectedGenerator();
		if (!entry || !entry->get())
		{
			logError("No generator selected");
			return {};
		}
		// This wrapper is thrown away on return: it serves to count and name the parameters. The
		// inner block ends the narrowed selection as soon as the wrapper is built.
		std::unique_ptr<GeometryGeneratorParameterWrapper> wrapper;
		{
			std::optional<QuietSelection> onlyFirst;
			if (p_sequentialMode.value())
				onlyFirst.emplace(*m_projections, Selection::fromRange(0, 1));
			wrapper = entry->get()->createParameterWrapper(*m_projections);
		}
		auto optimizer = std::make_shared<OptimizerNL>(wrapper->dim(), 34, nullptr, std::vector<std::string>{});
		optimizer->setTolerance(0.01);
		optimizer->setInitialStep(1.0);
		optimizer->setMaxEvaluations(0);
		optimizer->setLogLevel(1);
		optimizer->setParamNames(namesOf(*wrapper));
		optimizer->setProgress(progress());
		return optimizer;
	}

	bool GeometryGeneratorOptimizingAlgorithm::optimiseOnce()
	{
		auto* metadata = ConeBeamMetadata::get(*m_projections);
		const auto* entry = metadata->selectedGenerator();
		// The wrapper is stored in the member before the run because evaluate reaches it through
		// parameterWrapper().
		m_wrapper = entry->get()->createParameterWrapper(*m_projections);
		const int n = m_wrapper->dim();
		if (m_optimizer->dimension() != n)
		{
			// Built for another selection: a fresh optimiser of the same kind and settings that fits.
			auto fitted = std::make_shared<OptimizerNL>(n, m_optimizer->algorithm(), this, namesOf(*m_wrapper));
			Properties settings;
			m_optimizer->configuration(&settings);
			fitted->configure(&settings);
			fitted->setProgress(m_optimizer->progress());
			fitted->setProgressText(m_optimizer->progressText());
			m_optimizer = fitted;
		}
		// The search starts from the generator's present values, not from zero; serialize
		// overwrites the zeros.
		std::vector<double> x(size_t(n), 0.0);
		m_wrapper->serialize(x.data());
		m_optimizer->run(x);
		if (m_optimizer->successfulEvaluations() == 0)
			return false;
		m_wrapper->deserialize(m_optimizer->bestParameters().data());
		return true;
	}

	void GeometryGeneratorOptimizingAlgorithm::compute()
	{
		m_status = Error;
		if (!m_optimizer)
			m_optimizer = createDefaultOptimizer();
		if (!m_optimizer)
			return;
		m_optimizer->setMinimize(false);
		m_optimizer->setCostFunction(this);
		auto* metadata = ConeBeamMetadata::get(*m_projections);
		// optimiseOnce dereferences the metadata and the selected entry unchecked. The checks in
		// createDefaultOptimizer do not cover this, since they are skipped when an optimiser was
		// already set.
		if (!metadata || !metadata->selectedGenerator() || !metadata->selectedGenerator()->get())
		{
			logError("No generator selected");
			return;
		}
		if (!p_sequentialMode.value())
		{
			if (optimiseOnce())
				m_status = Success;
			return;
		}

		// Held as a copy, because the loop replaces the set's selection for each frame it
		// optimises. With frames 2 and 5 selected, the loop runs from 2 to 5 and skips 3 and 4;
		// with an empty selection it takes every frame.
		const Selection selected = m_projections->selection();
		const int frames = m_projections->size();
		Progress::Task task(progress(), "Sequential optimization...", frames);
		const int first = selected.empty() ? 0 : selected.first();
		const int last = selected.empty() ? frames - 1 : selected.last();
		bool cancelled = false, allSucceeded = true;
		for (int i = first; i <= last; ++i)
		{
			m_projections->setCurrentFrame(i);
			task.setCurrentStep(i);
			if (task.wasCancelled())
			{
				cancelled = true;
				break;
			}
			if (!selected.isSelected(i, Selection::NoneSelectsAll))
				continue;
			Selection single;
			single.setSingle(i);
			// Lasts for one pass of the loop, so the user's selection is back before the next
			// frame is made current.
			QuietSelection onlyThis(*m_projections, single);
			// The call stands on the left of && so that it still runs after an earlier frame has
			// failed; the other way round, one failure would skip the remaining frames.
			allSucceeded = optimiseOnce() && allSucceeded;
		}
		m_status = cancelled ? Cancelled : (allSucceeded ? Success : Error);
	}
}
