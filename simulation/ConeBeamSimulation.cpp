#include "simulation/ConeBeamSimulation.h"

#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "host/core/Log.h"
#include "host/lib/SharedImageSet.h"
#include "preprocessing/ConeBeamGeometryAlgorithm.h"

#include <cmath>
#include <optional>
#include <string>
#include <utility>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* logCategory = "CT.ConeBeamSimulation";

		bool hasVolumeFrames(const SharedImageSet& set)
		{
			const SharedImage* frame = set.get(-1);
			return frame && frame->descriptor().slices > 1 && !Utils::isConeBeamData(set);
		}

		/// Whether a "geometry" block holds exactly the values of `geometry`'s own configuration.
		bool holdsExactly(const Properties& block, const ConeBeamGeometry& geometry)
		{
			Properties own;
			geometry.configuration(&own);
			if (block.entries().size() != own.entries().size() || block.subPropertiesCount() != 0)
				return false;
			for (const auto& e : own.entries())
				if (block.paramText(e.name) != std::optional<std::string>(e.text))
					return false;
			return true;
		}
	}

	ConeBeamSimulation::ConeBeamSimulation(SharedImage& volume, SharedImageSet* projections)
		: m_volume(volume)
		, m_projections(projections)
	{
		volume.signalDataChanged.connect(static_cast<const SignalReceiver*>(this), [this](const SharedImage*) {
			if (p_continuousUpdates.value())
				updateProjections(nullptr);
		});
		p_geometryPreset.signalValueChanged.connect(static_cast<const SignalReceiver*>(this), [this] { setGeometryPreset(p_geometryPreset.value()); });
		p_motionPreset.signalValueChanged.connect(static_cast<const SignalReceiver*>(this), [this] { setMotionPreset(p_motionPreset.value()); });
		// The geometry editor reads camera files for the simulated frame size and count.
		m_geometryAlgorithm = std::make_unique<ConeBeamGeometryAlgorithm>(m_geometry);
		const std::pair<Parameter<int>*, Parameter<int>*> links[] = {
			{&p_width, &m_geometryAlgorithm->p_width}, {&p_height, &m_geometryAlgorithm->p_height}, {&p_frames, &m_geometryAlgorithm->p_frames}};
		for (const auto& link : links)
		{
			// Named copies: clang 14 cannot capture structured bindings.
			Parameter<int>* own = link.first;
			Parameter<int>* editor = link.second;
			own->signalValueChanged.connect(static_cast<const SignalReceiver*>(this), [own, editor] { editor->setValue(own->value()); });
		}

		if (m_projections)
		{
			if (const ConeBeamMetadata* metadata = ConeBeamMetadata::get(*m_projections))
				m_geometry = metadata->geometry();
			p_frames.setValue(m_projections->size());
			if (m_projections->size() < 1)
				return;
			const ImageDescriptor& d = m_projections->get(0)->descriptor();
			p_width.setValue(d.width);
			p_height.setValue(d.height);
			return;
		}
		m_geometry.useMatrices = false;
		m_geometry.sourceDetDistance = 1200.0;
		m_geometry.sourcePatDistance = 700.0;
		m_geometry.detSizeX = 300.0;
		m_geometry.detSizeY = 300.0;
		m_geometry.angleRange = 180.0;
		m_isoMatrix = volumeIsoMatrix();
		m_geometry.setIsoMatrix(*m_isoMatrix);
	}

	ConeBeamSimulation::~ConeBeamSimulation() = default;

	bool ConeBeamSimulation::createCompatible(const DataList& data, Algorithm** out)
	{
		if (data.size() < 1 || data.size() > 2)
			return false;
		const auto sets = data.all<SharedImageSet>();
		SharedImageSet* volume = nullptr;
		for (SharedImageSet* set : sets)
			if (!volume && set->modality() == Data::Modality::CT && hasVolumeFrames(*set))
				volume = set;
		for (SharedImageSet* set : sets)
			if (!volume && hasVolumeFrames(*set))
				volume = set;
		if (!volume)
			return false;
		SharedImageSet* projections = nullptr;
		if (data.size() == 2)
		{
			int count = 0;
			for (SharedImageSet* set : sets)
				if (set->modality() == Data::Modality::Xray)
					++count, projections = set;
			if (count != 1 || !Utils::isConeBeamData(*projections))
				return false;
		}
		if (out)
			*out = new ConeBeamSimulation(*volume->get(-1), projections);
		return true;
	}

	void ConeBeamSimulation::configure(const Properties* properties)
	{
		if (!properties)
			return;
		const int geometryPreset = p_geometryPreset.value();
		const int motionPreset = p_motionPreset.value();
		const Eigen::Vector3i sizesBefore(p_width.value(), p_height.value(), p_frames.value());
		const ConeBeamGeometry geometryBefore = m_geometry;
		SignalBlocker blockGeometry(p_geometryPreset.signalValueChanged);
		SignalBlocker blockMotion(p_motionPreset.signalValueChanged);
		Algorithm::configure(properties);
		// A host may hand over its whole configuration with only the preset changed: the preset
		// must not be undone by the unchanged rest, and sizes that it does change must not be lost
		// to the preset applied after them.
		const Eigen::Vector3i sizesGiven(p_width.value(), p_height.value(), p_frames.value());
		if (p_geometryPreset.value() != geometryPreset)
		{
			setGeometryPreset(p_geometryPreset.value());
			Parameter<int>* sizes[] = {&p_width, &p_height, &p_frames};
			for (int k = 0; k < 3; ++k)
				if (sizesGiven[k] != sizesBefore[k])
					sizes[k]->setValue(sizesGiven[k]);
		}
		if (p_motionPreset.value() != motionPreset)
			setMotionPreset(p_motionPreset.value());
		// A configured geometry block replaces the preset's values, also where it repeats the
		// values the geometry had before the preset; only a block that is the geometry's whole
		// configuration from before, unchanged, carries nothing and leaves the preset in place.
		if (const Properties* block = properties->subProperties("geometry"))
			if (p_geometryPreset.value() == geometryPreset || !holdsExactly(*block, geometryBefore))
				m_geometry.configure(block);
		if (const Properties* block = properties->subProperties("motion"))
		{
			if (!m_motionProperties)
				m_motionProperties = std::make_unique<Properties>("motion");
			*m_motionProperties = *block;
			m_motionProperties->setName("motion");
		}
	}

	void ConeBeamSimulation::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		Algorithm::configuration(properties);
		m_geometry.configuration(properties->subProperties("geometry", true));
		if (m_motionProperties)
		{
			Properties* block = properties->addSubProperties("motion");
			*block = *m_motionProperties;
			block->setName("motion");
		}
	}

	const char* ConeBeamSimulation::unusableReason() const
	{
		if (p_width.value() < 1 || p_height.value() < 1 || p_frames.value() < 1 || !(m_geometry.sourceDetDistance > 0.0 || m_geometry.useMatrices))
			return "Algorithm was not configured properly.";
		// A difference image per frame is read from the input projections.
		if (p_subtract.value() && (!m_projections || m_projections->size() < p_frames.value()))
			return "Subtracting needs an input projection set with at least as many frames as are simulated.";
		// A strength of 1 / (65535 i0) would be infinite or negative.
		if (p_projType.value() == PhotonCount && p_addPoissonNoise.value() && !(p_i0.value() > 0.0 && std::isfinite(p_i0.value())))
			return "Photon noise needs a positive unattenuated intensity i0.";
		return nullptr;
	}

	void ConeBeamSimulation::compute()
	{
		m_status = Error;
		if (const char* reason = unusableReason())
		{
			Log::log(Log::Error, logCategory, reason);
			m_status = Unusable;
			return;
		}
		if (m_projections)
			if (const ConeBeamMetadata* metadata = ConeBeamMetadata::get(*m_projections))
				m_geometry = metadata->geometry();
		m_output = Utils::makeConeBeamData();
		setRenderTarget(m_output.get());
		updateProjections(m_progress);
		m_status = m_cancelled ? Cancelled : Success;
		signalChanged.emitSignal();
	}

	OwningDataList ConeBeamSimulation::takeOutput() { return OwningDataList(std::move(m_output)); }

	void ConeBeamSimulation::setRenderTarget(SharedImageSet* target)
	{
		if (m_targetDeleted)
			m_targetDeleted->disconnect();
		m_targetDeleted.reset();
		m_renderTarget = target;
		// The caller owns the set after takeOutput and may delete it at any time.
		if (target)
			m_targetDeleted = target->signalDeleted.connect(static_cast<const SignalReceiver*>(this), [this](const Data*) {
				m_renderTarget = nullptr;
				m_targetDeleted.reset();
			});
	}

	Eigen::Matrix4d ConeBeamSimulation::volumeIsoMatrix() const
	{
		Eigen::Matrix4d iso = Eigen::Matrix4d::Identity();
		iso.block<3, 1>(0, 3) = -m_volume.matrixToWorld().block<3, 1>(0, 3);
		return iso;
	}
}
