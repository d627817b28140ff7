// Construction, resolution levels, signal wiring and configuration of the X-ray 2D/3D registration.
#include "registration/XRay2D3DRegistrationAlgorithm.h"

#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/AlgorithmUtils.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/GlVolumeCompounding.h"
#include "host/lib/ImagePyramid.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TransformationStashDataComponent.h"
#include "host/seg/MaskEditor.h"
#include "preprocessing/ConeBeamGeometryAlgorithm.h"
#include "registration/Gl2D3DRegistration.h"
#include "registration/XRay2D3DRegistrationInitializationKeyPoints.h"
#include "registration/XRay2D3DRegistrationInitializationPointDirection.h"

#include <Eigen/LU>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* kConstructionCategory = "CT.XRay2D3DRegistration.Algorithm";
		/// The coarsest level keeps at least this many pixels along each image axis: on 4 the
		/// local correlation's 9-pixel patches see nothing but the border, and the coarse stage
		/// drives the volume out of view from any start, the true pose included.
		constexpr int kMinLevelPixels = 6;

		void setBlockAttribute(Properties& p, const std::string& key, const std::string& value)
		{
			auto attributes = p.attributes();
			auto it = std::find_if(attributes.begin(), attributes.end(), [&](const auto& a) { return a.key == key; });
			if (it != attributes.end())
				it->value = value;
			else
				attributes.emplace_back(key, value);
			p.setAttributes(std::move(attributes));
		}

		/// Copies the entries and sub-blocks of `from` into `to`, replacing those of the same name.
		void copyInto(Properties& to, const Properties& from)
		{
			for (const auto& entry : from.entries())
				to.setEntry(entry);
			for (const Properties* block : from.subPropertiesList())
			{
				Properties* target = to.subProperties(block->name(), true);
				*target = *block;
			}
		}

		void removeBlock(Properties& p, const std::string& name)
		{
			while (const Properties* block = p.subProperties(name))
				p.deleteSubProperty(block);
		}
	}

	XRay2D3DRegistrationAlgorithm::XRay2D3DRegistrationAlgorithm(SharedImageSet& shots, SharedImageSet& volume)
		: m_volumeInput(&volume)
		, m_volume(&volume)
		, m_shotsWithGeom(&shots)
	{
		if (!ConeBeamMetadata::get(shots))
			throw std::runtime_error("the shots carry no cone-beam geometry");
		if (shots.empty())
			throw std::runtime_error("there are no shots to register");
		m_ownedShotsWithGeom.resize(1);
		m_numShots = shots.size();

		if (volume.size() > 1)
		{
			auto compounded = AlgorithmUtils::execute<GlVolumeCompounding>(DataList{&volume}, Properties(), m_progress);
			std::unique_ptr<SharedImageSet> set = compounded ? compounded->extractFirstImage() : nullptr;
			if (!set)
			{
				Log::log(Log::Error, kConstructionCategory, "Compounding failed");
				throw std::runtime_error("compounding the volume failed");
			}
			m_compoundedVolume = std::move(set);
			m_volume = m_compoundedVolume.get();
		}

		m_geometryAlgorithm = std::make_unique<ConeBeamGeometryAlgorithm>(shots, shotsWithGeomGeom());
		m_geometryAlgorithm->setFactoryInfo({"", "Cone-beam Geometry", {}});

		auto level0 = std::make_unique<Gl2D3DRegistration>(&shots, m_volume);
		level0->p_drrMode.setValue(Gl2D3DRegistration::Full);
		level0->setFactoryInfo({"", "2D-3D Registration", DataList{&shots, m_volume}});
		// Whole DRRs compared by normalised cross-correlation, as the GPU registration on its own
		// does: with the DRR zero mask, or with the local correlation's 9-pixel patches, starts of
		// 15 mm / 8 deg to 30 mm / 15 deg end up to 15 deg off on small shots and on the synthetic CT
		// of a mesh, which these settings recover to hundredths of a degree. Both stay settings
		// ("drrMask", with the projection mask of "projMask"; "similarityMeasure/mode" 3), for
		// shots whose surroundings the volume lacks.
		level0->p_projMask.setValue(true);
		level0->p_useVolumeMatrix.setValue(true);
		level0->p_parameterMode.setValue(Gl2D3DRegistration::Global);
		m_nestedRegAlgs.push_back(std::move(level0));

		m_maskEditor = std::make_unique<MaskEditor>(shots);
		m_maskEditor->setMaskMode(0);

		m_initializations.resize(4);
		m_initializations[PointDirection] = std::make_unique<XRay2D3DRegistrationInitializationPointDirection>(*this);
		m_initializations[KeyPoints] = std::make_unique<XRay2D3DRegistrationInitializationKeyPoints>(*this);

		// The reference poses of the volume's images, against which every later pose is recorded.
		volume.setSelection(Selection::fromAll(volume.size()));
		auto& stash = volume.components().getOrCreate<TransformationStashDataComponent>();
		TransformationStashDataComponent::MatrixList original;
		for (int k = 0; k < volume.size(); ++k)
			original.push_back(volume.get(k)->matrixToWorld());
		stash.setOriginal(original);
		stash.append(original, "xray2d3d_" + p_anatomyName.value() + "_orig");

		saveCurrentConfigurationToHistory(XRay2D3DRegistrationHistoryEntry::Original, p_anatomyName.value());
		signalHistoryChanged.emitSignal();

		p_initializationMode.setAttribute("values", "NOOP,PointDirection,KeyPoints,Custom");
		p_initializationMode.setType(PropertiesDetail::ParamType(8));
		p_initializationMode.setAttribute("hidden", "true");
		rebuildResolutionLevels();
		connectSignals();

		p_initialized.setAttribute("hidden", "true");
	}

	XRay2D3DRegistrationAlgorithm::XRay2D3DRegistrationAlgorithm(std::unique_ptr<SharedImageSet> shots, SharedImageSet& volume)
		: XRay2D3DRegistrationAlgorithm(*shots, volume)
	{
		m_ownedShotsWithGeom[0] = std::move(shots);
	}

	XRay2D3DRegistrationAlgorithm::~XRay2D3DRegistrationAlgorithm()
	{
		disconnectAllSignals();
		for (auto& c : m_shotConnections)
			if (c)
				c->disconnect();
		// The level registrations refer to the level sets, whose images belong to the pyramids.
		m_nestedRegAlgs.clear();
		m_initializations.clear();
		if (!m_ownedShotsWithGeom.empty())
			m_ownedShotsWithGeom.resize(1);
		m_shotPyramids.clear();
		m_weightPyramids.clear();
	}

	bool XRay2D3DRegistrationAlgorithm::createCompatible(const DataList& data, Algorithm** out)
	{
		if (data.size() != 2)
			return false;
		SharedImageSet* volume = nullptr;
		SharedImageSet* unnamed = nullptr;
		std::vector<SharedImageSet*> shots;
		for (SharedImageSet* set : data.all<SharedImageSet>())
		{
			if (set->modality() == Data::Modality::CT && !volume)
				volume = set;
			else if (set->modality() == Data::Modality::Xray)
				shots.push_back(set);
			else if (set->modality() == Data::Modality::NoModality && !unnamed && set->get(0) && set->get(0)->descriptor().slices > 1)
				unnamed = set;
		}
		// A volume of no stated modality (the synthetic CT of a mesh, a scalar volume of another
		// tool) is rendered as it is: the registration needs attenuation-like values, not Hounsfield
		// units, so it stands in for a CT when no CT is given.
		if (!volume)
			volume = unnamed;
		if (!volume || shots.size() != 1 || !Utils::isConeBeamData(*shots[0]) || shots[0]->empty())
			return false;
		if (out)
			*out = new XRay2D3DRegistrationAlgorithm(*shots[0], *volume);
		return true;
	}

	// --- accessors

	Gl2D3DRegistration* XRay2D3DRegistrationAlgorithm::nestedRegAlg(int i) const
	{
		return i >= 0 && i < int(m_nestedRegAlgs.size()) ? m_nestedRegAlgs[size_t(i)].get() : nullptr;
	}

	SharedImageSet* XRay2D3DRegistrationAlgorithm::ownedShotsWithGeom(int i) const
	{
		return i >= 0 && i < int(m_ownedShotsWithGeom.size()) ? m_ownedShotsWithGeom[size_t(i)].get() : nullptr;
	}

	SharedImageSet* XRay2D3DRegistrationAlgorithm::levelShots(int i) const
	{
		if (i == 0)
			return m_shotsWithGeom;
		return i > 0 && i < numLevels() ? ownedShotsWithGeom(i) : nullptr;
	}

	ConeBeamGeometry& XRay2D3DRegistrationAlgorithm::shotsWithGeomGeom() { return ConeBeamMetadata::get(*m_shotsWithGeom)->geometry(); }

	const ConeBeamGeometry& XRay2D3DRegistrationAlgorithm::shotsWithGeomGeom() const
	{
		return ConeBeamMetadata::get(static_cast<const SharedImageSet&>(*m_shotsWithGeom))->geometry();
	}

	XRay2D3DRegistrationInitialization* XRay2D3DRegistrationAlgorithm::initialization(int mode) const
	{
		return mode >= 0 && mode < int(m_initializations.size()) ? m_initializations[size_t(mode)].get() : nullptr;
	}

	void XRay2D3DRegistrationAlgorithm::setCustomInitialization(std::unique_ptr<XRay2D3DRegistrationInitialization>&& strategy)
	{
		if (m_initializations.size() < 4)
			m_initializations.resize(4);
		// Slots 1 and 2 live as long as the registration: panels edit their strategies.
		if (!m_initializations[PointDirection])
			m_initializations[PointDirection] = std::make_unique<XRay2D3DRegistrationInitializationPointDirection>(*this);
		m_initializations[Custom] = std::move(strategy);
	}

	Eigen::Vector3d XRay2D3DRegistrationAlgorithm::rotationCenter() const
	{
		const ConeBeamGeometry& g = shotsWithGeomGeom();
		const Eigen::Matrix4d iso = g.isoMatrix();
		return iso.block<3, 3>(0, 0).inverse() * (g.isoMatRotCtr - iso.block<3, 1>(0, 3));
	}

	void XRay2D3DRegistrationAlgorithm::setRotationCenter(const Eigen::Vector3d& c)
	{
		ConeBeamGeometry& g = shotsWithGeomGeom();
		const Eigen::Matrix4d iso = g.isoMatrix();
		g.isoMatRotCtr = iso.block<3, 3>(0, 0) * c + iso.block<3, 1>(0, 3);
		g.setIsoMatrix(iso);
		signalGeometryChanged.emitSignal();
	}

	bool XRay2D3DRegistrationAlgorithm::survivesDataDeletion(const Data* data) const
	{
		if (data == m_shotsWithGeom || data == m_volume || data == m_volumeInput)
			return false;
		return Algorithm::survivesDataDeletion(data);
	}

	int XRay2D3DRegistrationAlgorithm::maxResolutionLevels() const
	{
		int smallest = std::numeric_limits<int>::max();
		for (int j = 0; j < m_shotsWithGeom->size(); ++j)
			if (const SharedImage* shot = m_shotsWithGeom->get(j))
				smallest = std::min({smallest, shot->descriptor().width, shot->descriptor().height});
		int levels = 1;
		while (smallest != std::numeric_limits<int>::max() && (smallest >> levels) >= kMinLevelPixels)
			++levels;
		return levels;
	}

	// --- levels

	void XRay2D3DRegistrationAlgorithm::rebuildResolutionLevels()
	{
		if (m_rebuilding)
			return;
		m_rebuilding = true;
		// A count the shots do not allow keeps its value, so that the host refuses it by its limits
		// and compute by name, instead of running another count than the one given.
		const int most = maxResolutionLevels();
		const int n = std::clamp(p_numResolutionLevels.value(), 1, most);
		p_numResolutionLevels.setLimits(1, most);
		p_currentResolutionLevel.setValue(0);
		// A level that does not exist is refused before a run, naming the setting.
		p_currentResolutionLevel.setLimits(0, n - 1);

		m_nestedRegAlgs.resize(1);
		m_ownedShotsWithGeom.resize(1);

		m_shotPyramids.clear();
		for (int j = 0; j < m_numShots; ++j)
		{
			auto pyramid = std::make_unique<ImagePyramid>(m_shotsWithGeom->getShared(j));
			pyramid->createLevels(n);
			m_shotPyramids.push_back(std::move(pyramid));
		}
		if (n > 1)
		{
			for (int i = 1; i < n; ++i)
			{
				std::unique_ptr<SharedImageSet> level = m_shotsWithGeom->clone();
				for (int j = 0; j < m_numShots; ++j)
					level->replace(j, m_shotPyramids[size_t(j)]->levelShared(i));
				m_ownedShotsWithGeom.push_back(std::move(level));
			}
			updateMasks();
			Properties settings;
			m_nestedRegAlgs[0]->configuration(&settings);
			for (int i = 1; i < n; ++i)
			{
				SharedImageSet& level = *m_ownedShotsWithGeom[size_t(i)];
				Utils::makeConeBeamData(level);
				ConeBeamMetadata::get(level)->geometry() = shotsWithGeomGeom();
				auto reg = std::make_unique<Gl2D3DRegistration>(&level, m_volume);
				configureCoarseLevel(*reg, settings);
				reg->p_drrMode.setValue(Gl2D3DRegistration::Full);
				m_nestedRegAlgs.push_back(std::move(reg));
			}
		}
		else
			updateMasks();
		updateWeights();
		m_rebuilding = false;
		signalResolutionLevelChanged.emitSignal(0);
	}

	void XRay2D3DRegistrationAlgorithm::configureCoarseLevel(Gl2D3DRegistration& level, const Properties& settings)
	{
		level.configure(&settings);
		// Leaving out the DRR pixels outside the volume's footprint drops the silhouette, the only
		// edge a far-off start can see: the cost then rewards a volume that slides out of view,
		// and its basin shrinks to a few millimetres. The coarse stage, which brings a start into
		// reach, compares whole DRRs; the mask serves the finest level, which starts close by.
		level.p_drrMask.setValue(false);
		level.setReportsMisses(false);
	}

	void XRay2D3DRegistrationAlgorithm::copyGeometryToLevels()
	{
		for (int i = 1; i < int(m_ownedShotsWithGeom.size()); ++i)
			if (SharedImageSet* level = m_ownedShotsWithGeom[size_t(i)].get())
				if (auto* metadata = ConeBeamMetadata::get(*level))
					metadata->geometry() = shotsWithGeomGeom();
	}

	void XRay2D3DRegistrationAlgorithm::connectSignals()
	{
		p_numResolutionLevels.signalValueChanged.connect(this, [this] { rebuildResolutionLevels(); });
		m_nestedRegAlgs[0]->signalParametersChanged.connect(this, [this] {
			Properties settings;
			m_nestedRegAlgs[0]->configuration(&settings);
			for (size_t i = 1; i < m_nestedRegAlgs.size(); ++i)
				configureCoarseLevel(*m_nestedRegAlgs[i], settings);
		});
		p_currentResolutionLevel.signalValueChanged.connect(this, [this] {
			const int v = p_currentResolutionLevel.value();
			if (v >= 0 && v < numLevels())
				signalResolutionLevelChanged.emitSignal(v);
		});
		signalGeometryChanged.connect(this, [this] { copyGeometryToLevels(); });
		m_shotsWithGeom->signalSelectionChanged.connect(this, [this] {
			for (size_t i = 1; i < m_ownedShotsWithGeom.size(); ++i)
				if (m_ownedShotsWithGeom[i])
					m_ownedShotsWithGeom[i]->setSelection(m_shotsWithGeom->selection());
		});
		for (int j = 0; j < m_numShots; ++j)
			if (SharedImage* shot = m_shotsWithGeom->get(j))
				m_shotConnections.push_back(shot->signalDataChanged.connect([this, j](const SharedImage*) { updateMasks(j); }));
		auto& options = m_shotsWithGeom->components().getOrCreate<DisplayOptions2d>();
		options.signalOptionsChanged.connect(this, [this](DisplayOptions2d* changed) {
			for (size_t i = 1; i < m_ownedShotsWithGeom.size(); ++i)
				if (m_ownedShotsWithGeom[i])
					m_ownedShotsWithGeom[i]->components().getOrCreate<DisplayOptions2d>() = *changed;
		});
	}

	void XRay2D3DRegistrationAlgorithm::installPosePenalty()
	{
		m_nestedRegAlgs[0]->setPosePenalty([this](int, const double*) {
			XRay2D3DRegistrationInitialization* strategy = initialization(p_initializationMode.value());
			return strategy ? strategy->penalty(shotsWithGeomGeom()) : 1.0;
		});
	}

	// --- configuration

	void XRay2D3DRegistrationAlgorithm::configure(const Properties* p)
	{
		if (!p)
			return;
		Algorithm::configure(p);
		{
			XRay2D3DRegistrationHistoryEntry current = currentConfigurationToHistoryEntry(XRay2D3DRegistrationHistoryEntry::Unknown, "");
			current.configure(p);
			loadHistory(current, false);
		}
		if (const Properties* nested = p->subProperties("NestedGl2D3DRegistration"))
			m_nestedRegAlgs[0]->configure(nested);
		installPosePenalty();
		if (const Properties* history = p->subProperties("History"))
		{
			std::vector<const Properties*> blocks;
			for (const Properties* block : history->subPropertiesList())
				if (block->name() == "HistoryEntry")
					blocks.push_back(block);
			while (m_history.size() > blocks.size())
				m_history.pop_back();
			while (m_history.size() < blocks.size())
				m_history.emplace_back(int(m_history.size()), shotsWithGeomGeom(), XRay2D3DRegistrationHistoryEntry::Unknown);
			for (size_t e = 0; e < blocks.size(); ++e)
			{
				XRay2D3DRegistrationHistoryEntry& entry = m_history[e];
				if (entry.shots().empty())
					for (int i = 0; i < m_numShots; ++i)
						entry.shots().emplace_back("Shot" + std::to_string(i));
				entry.configure(blocks[e]);
			}
		}
		updateHistoryLimits();
		signalHistoryChanged.emitSignal();
		signalParametersChanged.emitSignal();
		updateMasks();
	}

	void XRay2D3DRegistrationAlgorithm::configuration(Properties* p) const
	{
		if (!p)
			return;
		Algorithm::configuration(p);
		{
			Properties scratch;
			currentConfigurationToHistoryEntry(XRay2D3DRegistrationHistoryEntry::Unknown, "").configuration(&scratch);
			scratch.removeParam("id");
			scratch.removeParam("comment");
			scratch.removeParam("computationPhase");
			removeBlock(scratch, "Geometry");
			removeBlock(scratch, "NestedGl2D3DRegistration");
			copyInto(*p, scratch);
		}
		// The annotation blocks also take key points by any name, "keyPoint_" followed by the name.
		if (Properties* volume = p->subProperties("Volume", true))
		{
			setBlockAttribute(*volume, "hidden", "true");
			setBlockAttribute(*volume, "newEntryPrefix", "keyPoint_");
		}
		for (int i = 0; i < m_numShots; ++i)
		{
			Properties* shot = p->subProperties("Shot" + std::to_string(i), true);
			setBlockAttribute(*shot, "hidden", "true");
			setBlockAttribute(*shot, "newEntryPrefix", "keyPoint_");
		}
		if (!m_nestedRegAlgs.empty() && m_nestedRegAlgs[0])
		{
			Properties* nested = p->subProperties("NestedGl2D3DRegistration", true);
			m_nestedRegAlgs[0]->configuration(nested);
			setBlockAttribute(*nested, "hidden", "true");
			// One optimiser runs every level: say so where its settings are listed.
			if (Properties* optimizer = nested->subProperties("Optimizer", false))
			{
				if (optimizer->hasParam("initialStep"))
				{
					auto attributes = optimizer->paramAttributes("initialStep");
					attributes.emplace_back("tooltip", "every resolution level runs with these settings; level i (pixels 2^i times as large) starts with 2^i times this step");
					optimizer->setParamAttributes("initialStep", std::move(attributes));
				}
			}
		}
		Properties* history = p->subProperties("History", true);
		for (const XRay2D3DRegistrationHistoryEntry& entry : m_history)
			entry.configuration(history->addSubProperties("HistoryEntry"));
		setBlockAttribute(*history, "hidden", "true");
	}
}
