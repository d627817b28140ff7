#pragma once
// "ConeBeamMetadata": the component that makes an image set a projection set. It holds the
// acquisition's set-wide settings and its geometry in one of two representations:
// - legacy: the owned ConeBeamGeometry (present in both representations);
// - per-frame: a keyed list of geometry generators, at most one selected; the selected one
//   computes every frame's "CT.Source" and "CT.Detector" components.
//
// Keys are the generator's id, a hyphen and the smallest free number ("SnapshotGenerator-1").
// Copies keep the keys of the copied list, so a copy selects the same generator as its source.
//
// While attached to a set (setParentData), a change of the selection recomputes every frame
// with the newly selected generator, and a change of the selected generator recomputes the
// frames (only the selected ones when "generatorUsesSelection" holds). Only the selected
// generator is listened to; changes of other generators rewrite nothing.
#include "data/ConeBeamGeometry.h"
#include "frame/sdk/Parameter.h"
#include "frame/sdk/SubProperty.h"
#include "host/core/SignalConnection.h"
#include "host/lib/DataComponent.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Kestrion
{
	class SharedImageSet;
}

namespace Kestrion::CT
{
	class GeometryGenerator;

	class ConeBeamMetadata : public DataComponent<ConeBeamMetadata>, public DataComponentWithParentInterface, public SignalReceiver
	{
	public:
		/// Intensity convention of the projections: raw intensities when an unattenuated intensity
		/// "i0" is known, otherwise line integrals.
		enum IntensityMode : int
		{
			RawIntensity = 0,
			LineIntegral = 1
		};

		using GeneratorEntry = SubProperty<std::unique_ptr<GeometryGenerator>>;

		ConeBeamMetadata();
		ConeBeamMetadata(const ConeBeamMetadata& other);
		ConeBeamMetadata& operator=(const ConeBeamMetadata& other);
		~ConeBeamMetadata() override;

		std::string id() const override { return "ConeBeamMetadata"; }
		void configure(const Properties* p) override;
		void configuration(Properties* p) const override;
		/// Attaches to a set whose "topDown" is true (absent counts as true); anything else is
		/// refused with an error and the previous parent stays.
		void setParentData(const Data* data) override;

		bool operator==(const ConeBeamMetadata& other) const;

		static ConeBeamMetadata* get(SharedImageSet& set);
		/// The first list count in `block` or below (stored geometries, transformation setups) that
		/// claims more entries than its block carries, as a message; nothing when all are backed.
		static std::optional<std::string> unbackedListCount(const Properties& block);
		static const ConeBeamMetadata* get(const SharedImageSet& set);

		ConeBeamGeometry& geometry() { return m_geometry; }
		const ConeBeamGeometry& geometry() const { return m_geometry; }
		bool usingLegacyGeometry() const { return m_usingLegacyGeometry; }
		/// The attached set, or null.
		SharedImageSet* parentSet() const;

		// --- generator list
		/// The entry of that key, or null with an error.
		GeneratorEntry* p_generator(const std::string& key);
		const GeneratorEntry* p_generator(const std::string& key) const;
		/// The entry of the selected key, or null (with an error when the key names no entry).
		GeneratorEntry* selectedGenerator();
		const GeneratorEntry* selectedGenerator() const;
		/// Keys in list order.
		std::vector<std::string> generatorKeys() const;
		size_t generatorCount() const { return m_generators.size(); }
		/// Refreshes the "read-only" and "values" attributes of "selectedGenerator".
		void updateSelectedGenerator();
		/// Adds a generator under a new key and, with `select`, selects it and recomputes every
		/// frame. Returns the key; the empty text (and nothing added) for a null generator, in the
		/// legacy representation, or when selecting without a parent set.
		std::string addGenerator(std::unique_ptr<GeometryGenerator> generator, bool select);
		/// As above with one change signal; with `snapshotFirst` a snapshot of the current frames is
		/// added (not selected) before the generator.
		std::string addGenerator(std::unique_ptr<GeometryGenerator> generator, bool select, bool snapshotFirst);
		void removeGenerator(const std::string& key);
		void clearGenerators();
		/// Between begin and end, changes of the selected generator only mark an update as
		/// pending; the end runs one update. The calls do not nest.
		void delayGeneratorUpdateBegin() { m_delayGeneratorUpdate = true; }
		void delayGeneratorUpdateEnd();

		// --- representation switch
		/// Per-frame representation; every frame gets "CT.Source" and "CT.Detector" (values kept).
		void enableModernGeometry();
		void disableModernGeometry() { m_usingLegacyGeometry = true; }
		/// Converts the legacy geometry into per-frame components (and generators where the legacy
		/// geometry is parametric or carries per-frame motion); nothing when already per-frame.
		void syncToModernGeometry();

		Parameter<std::optional<std::string>> p_selectedGenerator{"selectedGenerator", std::optional<std::string>{}, this};
		Parameter<bool> p_generatorUsesSelection{"generatorUsesSelection", true, this};
		Parameter<double> p_reconSize{"reconSize", 0.0, this};
		Parameter<IntensityMode> p_intensityMode{"intensityMode", LineIntegral, this};
		Parameter<double> p_globalScaling{"globalScaling", 1.0, this};
		Parameter<double> p_i0{"i0", 0.0, this};
		Parameter<std::string> p_folder{"folder", std::string(), this};

	private:
		void connectSignals();
		GeneratorEntry* addEntry(const std::string& key, std::unique_ptr<GeometryGenerator> generator);
		std::string makeKey(const std::string& generatorId) const;
		void computeAllFrames(SharedImageSet& set, const GeometryGenerator& generator);
		void onSelectionChanged();
		void onGeneratorChanged(const GeneratorEntry* entry);
		/// Listens to the entry (and to nothing else); null stops listening.
		void followGenerator(GeneratorEntry* entry);
		void rebuildGeneratorList(const std::vector<const Properties*>& blocks);
		/// The legacy geometry and its "intensityScale" from a "Geometry" (or older "Recon3DPars") block.
		void configureLegacyGeometry(const Properties& block);
		void reregisterEntries();

		std::vector<std::unique_ptr<GeneratorEntry>> m_generators;
		bool m_usingLegacyGeometry = true;
		ConeBeamGeometry m_geometry;
		bool m_persistentIndexResetDone = false;
		bool m_delayGeneratorUpdate = false;
		bool m_generatorUpdatePending = false;

		const Data* m_parent = nullptr;
		std::shared_ptr<SignalConnection> m_selectionConnection;
		std::shared_ptr<SignalConnection> m_generatorConnection;
	};
}
