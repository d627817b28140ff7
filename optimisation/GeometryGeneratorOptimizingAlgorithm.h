#pragma once
// Base of algorithms that fit the per-frame geometry of a projection set to image data by
// optimising the numeric parameters of one geometry generator. Choosing "generatorId" installs a
// generator of that kind in the set's metadata (after a snapshot of the current frames, so that the
// user can go back) and selects it; compute runs the optimiser over the generator's parameter
// vector, once over the selected frames or, with "sequentialMode", frame after frame. The cost is
// the derived class's evaluate, which writes each candidate through parameterWrapper() and
// measures the new geometry: larger is better, the optimiser maximises.
//
// After the optimiser returns, the best candidate it reports is written back, so that the
// geometry ends on the best and not on the last candidate. An optimiser whose dimension does not
// fit the parameter vector (the frame selection changed since it was built) is replaced by one
// that does, with the same settings. A run in which no evaluation succeeded fails (status 1); a
// cancelled sequential run ends with status Cancelled, frames finished before keeping their result.
//
// Messages are errors under the empty category.
#include "frame/sdk/Parameter.h"
#include "geometry/GeometryGeneratorParameterWrapper.h"
#include "host/core/SignalConnection.h"
#include "host/lib/OptimizingAlgorithm.h"

#include <memory>
#include <string>

namespace Kestrion
{
	class SharedImageSet;
}

namespace Kestrion::CT
{
	class GeometryGeneratorOptimizingAlgorithm : public OptimizingAlgorithm, public SignalReceiver
	{
	public:
		/// `projections` must not be null, must carry cone-beam metadata and outlive the algorithm.
		explicit GeometryGeneratorOptimizingAlgorithm(SharedImageSet* projections);
		~GeometryGeneratorOptimizingAlgorithm() override;

		/// The optimiser over the selected generator's parameters (counted with only frame 0
		/// selected in sequential mode); empty for a legacy set, without a generator kind or a
		/// selected generator.
		std::shared_ptr<Optimizer> createDefaultOptimizer() const override;
		void compute() override;

		Parameter<std::string> p_generatorId{"generatorId", std::string("none"), this};
		Parameter<bool> p_sequentialMode{"sequentialMode", false, this};

		/// The wrapper over the selected generator built by the running (or last) compute.
		GeometryGeneratorParameterWrapper* parameterWrapper() const { return m_wrapper.get(); }
		SharedImageSet& projections() const { return *m_projections; }
		/// The key of the generator this algorithm installed last; empty when none.
		const std::string& installedKey() const { return m_installedKey; }

	private:
		void onGeneratorIdChanged();
		/// Builds the wrapper over the current frame selection, fits the optimiser to it and runs it
		/// from the generator's values; the best vector is written back. False when nothing succeeded.
		bool optimiseOnce();

		std::unique_ptr<GeometryGeneratorParameterWrapper> m_wrapper;
		SharedImageSet* m_projections;
		std::string m_installedKey;
	};
}
