#pragma once
// Manages the per-frame geometry of one projection set, in place: installs, re-applies, removes and
// clears the geometry generators of its metadata, converts a legacy geometry to the per-frame form
// and renumbers the frames' persistent indices, each as an action the user triggers. Its
// configuration also carries the current frame's geometry and the selected generator's settings
// (per-frame blocks of other frames left out), so that an editor shows and edits them beside the
// algorithm's own parameters. compute does nothing.
//
// Every refusal is logged as an error under "CT.GeometryAlgorithm" and returns status 1.
#include "frame/sdk/Parameter.h"
#include "host/core/SignalConnection.h"
#include "host/lib/Algorithm.h"

#include <optional>
#include <string>

namespace Kestrion
{
	class SharedImageSet;
}

namespace Kestrion::CT
{
	class ConeBeamMetadata;

	class GeometryAlgorithm : public Algorithm, public SignalReceiver
	{
	public:
		/// `projections` must carry cone-beam metadata and outlive the algorithm.
		explicit GeometryAlgorithm(SharedImageSet& projections);
		~GeometryAlgorithm() override;

		/// One cone-beam projection set (image set of modality X-ray).
		static bool createCompatible(const DataList& data, Algorithm** out);

		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;
		void compute() override {}

		// --- actions
		int switchToModernGeometry();
		int installGenerator();
		int applyGenerator();
		int resetPersistentIndexAndRange();
		int removeSelectedGenerator();
		int clearGenerators();

		SharedImageSet& projections() const { return m_projections; }

		Parameter<bool> p_plotGeometry{"plotGeometry", false, this};
		Parameter<bool> p_loadMatrices{"loadMatrices", false, this};
		Parameter<std::optional<std::string>> p_plotRelativeTo{"plotRelativeTo", std::optional<std::string>{}, this};
		Parameter<bool> p_storeGeometrySnapshot{"storeGeometrySnapshot", false, this};
		Parameter<std::string> p_generatorId{"generatorId", std::string("none"), this};

		/// The ids of the generator factory joined by ",", then ",none".
		static std::string generatorChoices();
		/// Removes, at any depth below `block`, the sub-blocks named `prefix` followed by a frame
		/// number other than `frame`. Blocks whose name holds no number after the prefix are kept
		/// as they are; blocks named exactly `prefix` are descended into.
		static void prunePerFrameBlocks(Properties& block, const std::string& prefix, int frame);

	private:
		bool refuseLegacy() const;
		void emitChanged();
		void onSelectedGeneratorChanged();
		void onMetadataChanged();
		void refreshReadOnly();

		SharedImageSet& m_projections;
		ConeBeamMetadata* m_metadata = nullptr;
	};
}
