#include "registration/Eos2D3DRegistrationAlgorithm.h"

#include "data/ConeBeamMetadata.h"
#include "host/lib/SharedImageSet.h"
#include "preprocessing/ConvertToConeBeamData.h"

#include <stdexcept>
#include <typeinfo>

namespace Kestrion::CT
{
	namespace
	{
		std::unique_ptr<SharedImageSet> convertedOrThrow(const SharedImageSet& pair)
		{
			std::unique_ptr<SharedImageSet> converted = Eos2D3DRegistrationAlgorithm::preprocessEosShots(pair);
			if (!converted)
				throw std::runtime_error("the EOS images cannot be converted into cone-beam projections");
			return converted;
		}

		/// The first set-wide component whose exact type is the cone-beam metadata.
		const ConeBeamMetadata* firstMetadata(const SharedImageSet& set)
		{
			for (const auto& component : set.components())
				if (component && typeid(*component) == typeid(ConeBeamMetadata))
					return static_cast<const ConeBeamMetadata*>(component.get());
			return nullptr;
		}
	}

	std::unique_ptr<SharedImageSet> Eos2D3DRegistrationAlgorithm::preprocessEosShots(const SharedImageSet& pair)
	{
		const ConeBeamMetadata* metadata = firstMetadata(pair);
		if (metadata && metadata->geometry().useFanBeam)
		{
			// Already EOS projections: converted as they are. The conversion copies the frames and
			// leaves its input alone.
			ConvertToConeBeamData converter(const_cast<SharedImageSet&>(pair));
			converter.compute();
			return converter.takeOutput().extractFirstImage();
		}
		std::unique_ptr<SharedImageSet> copy = pair.clone();
		ConvertToConeBeamData converter(*copy);
		converter.p_loadAsEOS.setValue(true);
		converter.compute();
		return converter.takeOutput().extractFirstImage();
	}

	Eos2D3DRegistrationAlgorithm::Eos2D3DRegistrationAlgorithm(const SharedImageSet& pair, SharedImageSet& volume)
		: XRay2D3DRegistrationAlgorithm(convertedOrThrow(pair), volume)
	{
		const SharedImageSet* source = &pair;
		pair.signalSelectionChanged.connect(this, [this, source] { shotsWithGeom()->setSelection(source->selection()); });
	}

	Eos2D3DRegistrationAlgorithm::~Eos2D3DRegistrationAlgorithm() { disconnectAllSignals(); }

	void Eos2D3DRegistrationAlgorithm::compute()
	{
		XRay2D3DRegistrationAlgorithm::compute();
		m_registered = isSuccess(status());
	}

	OwningDataList Eos2D3DRegistrationAlgorithm::takeOutput()
	{
		OwningDataList out = XRay2D3DRegistrationAlgorithm::takeOutput();
		if (m_registered)
			out.add(volumeInput()->clone());
		m_registered = false;
		return out;
	}

	bool Eos2D3DRegistrationAlgorithm::createCompatible(const DataList& data, Algorithm** out)
	{
		SharedImageSet* volume = nullptr;
		SharedImageSet* pair = nullptr;
		for (SharedImageSet* set : data.all<SharedImageSet>())
		{
			if (!volume && set->modality() == Data::Modality::CT)
				volume = set;
			else if (!pair && set->modality() != Data::Modality::CT)
				pair = set;
		}
		if (!volume || !pair || pair->size() != 2)
			return false;
		if (out)
			*out = new Eos2D3DRegistrationAlgorithm(*pair, *volume);
		return true;
	}
}
