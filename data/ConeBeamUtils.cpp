#include "data/ConeBeamUtils.h"

#include "data/ConeBeamMetadata.h"
#include "data/DetectorPropertiesDataComponent.h"
#include "host/core/Log.h"
#include "host/lib/SharedImageSet.h"

namespace Kestrion::CT::Utils
{
	bool isConeBeamData(const SharedImageSet& set)
	{
		if (!ConeBeamMetadata::get(set) || set.modality() != Data::Modality::Xray)
			return false;
		bool topDown = true;
		set.properties().param("topDown", topDown);
		return topDown;
	}

	void makeConeBeamData(SharedImageSet& set)
	{
		set.properties().setParam("topDown", true);
		set.setModality(Data::Modality::Xray);
		if (!ConeBeamMetadata::get(set))
			set.components().add(std::make_unique<ConeBeamMetadata>());
	}

	std::unique_ptr<SharedImageSet> makeConeBeamData()
	{
		auto set = std::make_unique<SharedImageSet>();
		makeConeBeamData(*set);
		return set;
	}

	ConeBeamMetadata* getConeBeamMetadata(SharedImageSet& set) { return ConeBeamMetadata::get(set); }
	const ConeBeamMetadata* getConeBeamMetadata(const SharedImageSet& set) { return ConeBeamMetadata::get(set); }
	DetectorPropertiesDataComponent* getCurvedDetectorDataComponent(SharedImageSet& set) { return DetectorPropertiesDataComponent::get(set); }
	const DetectorPropertiesDataComponent* getCurvedDetectorDataComponent(const SharedImageSet& set) { return DetectorPropertiesDataComponent::get(set); }
	DetectorPropertiesDataComponent& createCurvedDetectorDataComponent(SharedImageSet& set) { return DetectorPropertiesDataComponent::getOrCreate(set); }
}

namespace Kestrion::CT::detail
{
	namespace
	{
		ImageDescriptor frameDescriptor(const SharedImage& frame, std::optional<PixelType> pixelType, int channels)
		{
			ImageDescriptor d = frame.descriptor();
			d.shift = 0.0;
			d.scale = 1.0;
			if (pixelType)
				d.pixelType = *pixelType;
			if (channels > 0)
				d.channels = channels;
			return d;
		}

		/// The set without its frames: components, properties, modality and name.
		std::unique_ptr<SharedImageSet> emptyClone(const SharedImageSet& set)
		{
			auto container = std::make_unique<SharedImageSet>();
			container->setName(set.name());
			container->setModality(set.modality());
			container->properties() = set.properties();
			container->components().addClonesOf(set.components());
			return container;
		}
	}

	SparseSharedImageSet::~SparseSharedImageSet() = default;

	std::unique_ptr<SharedImageSet> cloneContainer(const SharedImageSet& set, std::optional<PixelType> pixelType, int channels)
	{
		auto container = emptyClone(set);
		for (int i = 0; i < set.size(); ++i)
		{
			const SharedImage& frame = *set.get(i);
			auto image = std::make_shared<SharedImage>(frameDescriptor(frame, pixelType, channels));
			image->setMatrixToWorld(frame.matrixToWorld());
			container->add(image);
			container->mutableComponents(i).addClonesOf(set.elementwiseComponents(i));
		}
		container->setSelection(set.selection());
		return container;
	}

	std::unique_ptr<SharedImageSet> floatCopyInOriginalUnits(const SharedImageSet& set)
	{
		bool allFloat = true;
		for (int i = 0; i < set.size() && allFloat; ++i)
			allFloat = set.get(i)->descriptor().pixelType == PixelType::Float;
		if (allFloat)
			return nullptr;
		auto copy = cloneContainer(set, PixelType::Float, 0);
		for (int i = 0; i < set.size(); ++i)
		{
			SharedImage& source = *const_cast<SharedImageSet&>(set).get(i);
			const MemImage* from = source.mem();
			MemImage* to = copy->mem(i);
			if (!from || !to || from->elementCount() != to->elementCount())
				return nullptr;
			const ImageDescriptor& d = source.descriptor();
			const double scale = d.scale != 0.0 ? d.scale : 1.0, shift = d.shift;
			float* out = static_cast<float*>(to->rawData());
			const std::int64_t n = from->elementCount();
			const bool known = visitPixelType(
				from->pixelType(),
				[&](auto element) {
					using T = decltype(element);
					const T* in = static_cast<const T*>(from->rawData());
					// Chunks of about 20 microseconds taken as threads come free: a busy core costs its share.
#pragma omp parallel for schedule(dynamic, 32768) if (n > 32768)
					for (std::int64_t k = 0; k < n; ++k)
						out[k] = static_cast<float>(static_cast<double>(static_cast<float>(in[k])) / scale - shift);
					return true;
				},
				[] { return false; });
			if (!known)
				return nullptr;
			copy->get(i)->setDirtyMem();
		}
		return copy;
	}

	SparseSharedImageSet createSparseSharedImageSetContainer(const SharedImageSet& set, int count, std::optional<PixelType> pixelType, int channels)
	{
		const int n = set.size();
		int k = count;
		// Frames of one layout share images whatever their spacing, which each image takes from
		// the frame it is bound to: the spacings of a scan's frames follow its matrices, which
		// differ from frame to frame in their last digits when they were written rounded, and one
		// image per frame would hold the whole scan for a subset's worth of frames.
		bool uniform = true;
		for (int i = 1; i < n && uniform; ++i)
			uniform = set.get(i)->descriptor().isApprox(set.get(0)->descriptor(),
			                                            ImageDescriptor::IgnoreSpacing | ImageDescriptor::IgnoreShiftScale | ImageDescriptor::IgnoreMetric);
		// A count of 0 would leave no image to share; it means "one per frame" like a negative one.
		if (k <= 0 || !uniform)
			k = n;
		SparseSharedImageSet sparse;
		sparse.source = &set;
		sparse.container = emptyClone(set);
		sparse.images.resize(static_cast<size_t>(std::max(k, 0)));
		for (int i = 0; i < n; ++i)
		{
			const SharedImage& frame = *set.get(i);
			if (i < k)
			{
				sparse.images[size_t(i)] = std::make_shared<SharedImage>(frameDescriptor(frame, pixelType, channels));
				sparse.images[size_t(i)]->setMatrixToWorld(frame.matrixToWorld());
			}
			sparse.container->add(sparse.images[size_t(i % k)]);
			// The frames' geometry lives in their components: without it the container's frames
			// could not be projected.
			sparse.container->mutableComponents(i).addClonesOf(set.elementwiseComponents(i));
		}
		return sparse;
	}

	void updateSparseSharedImageSet(const SparseSharedImageSet& sparse)
	{
		SharedImageSet& container = *sparse.container;
		if (static_cast<size_t>(container.size()) == sparse.images.size())
			return;
		size_t j = 0;
		for (int i = 0; i < container.size(); ++i)
		{
			if (!container.selection().isSelected(i, Selection::NoneSelectsAll))
				continue;
			if (j >= sparse.images.size() || !sparse.images[j])
			{
				Log::logLazy(Log::Error, "", [&] { return "More frames are selected than the sparse container has images."; });
				return;
			}
			container.replace(i, sparse.images[j]);
			if (sparse.source && i < sparse.source->size())
			{
				const SharedImage& frame = *sparse.source->get(i);
				sparse.images[j]->setMatrixToWorld(frame.matrixToWorld());
				if (const ImageDescriptor& d = sparse.images[j]->descriptor(); d.spacing != frame.descriptor().spacing || d.isMetric != frame.descriptor().isMetric)
				{
					ImageDescriptor placed = d;
					placed.spacing = frame.descriptor().spacing;
					placed.isMetric = frame.descriptor().isMetric;
					sparse.images[j]->setDescriptor(placed);
				}
			}
			++j;
		}
	}

	int numSelected(const SharedImageSet* set, int nonePolicy)
	{
		if (!set || set->empty())
			return 0;
		if (!set->selection().empty())
			return set->selection().size();
		return nonePolicy == Selection::NoneSelectsAll ? set->size() : nonePolicy == Selection::NoneSelectsFirst ? 1 : 0;
	}

	ScopedSelection::ScopedSelection(const SharedImageSet* set, bool blockSignalsOnRestore)
		: m_set(const_cast<SharedImageSet*>(set))
		, m_saved(set ? set->selection() : Selection())
		, m_block(blockSignalsOnRestore)
	{
	}

	ScopedSelection::ScopedSelection(ScopedSelection&& other) noexcept
		: m_set(other.m_set)
		, m_saved(std::move(other.m_saved))
		, m_block(other.m_block)
		, m_active(other.m_active)
	{
		other.m_active = false;
	}

	ScopedSelection::~ScopedSelection()
	{
		if (!m_active || !m_set)
			return;
		std::optional<SignalBlocker> block;
		if (m_block)
			block.emplace(m_set->signalSelectionChanged);
		m_set->setSelection(m_saved);
	}

	ScopedSelection scopedSelection(const SharedImageSet* set, const Selection& selection, bool blockSignalsOnRestore, bool blockSignalsNow)
	{
		ScopedSelection guard(set, blockSignalsOnRestore);
		if (set)
		{
			auto* mutableSet = const_cast<SharedImageSet*>(set);
			std::optional<SignalBlocker> block;
			if (blockSignalsNow)
				block.emplace(mutableSet->signalSelectionChanged);
			mutableSet->setSelection(selection);
		}
		return guard;
	}

	ScopedSelection scopedSelection(const SharedImageSet* set, bool blockSignalsOnRestore) { return ScopedSelection(set, blockSignalsOnRestore); }
}
