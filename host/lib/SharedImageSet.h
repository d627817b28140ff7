#pragma once
// An ordered set of frames (2D projections, or volumes), with a frame selection, the set's own
// properties, optional per-frame time stamps, set-wide components and one component list per
// frame. Frames are shared: the same SharedImage may belong to several sets, while the per-frame
// component lists belong to the set and follow its frames through add, insert and remove.
#include "host/core/Properties.h"
#include "host/core/SignalConnection.h"
#include "host/lib/Data.h"
#include "host/lib/Selection.h"
#include "host/lib/SharedImage.h"

#include <memory>
#include <optional>
#include <vector>

namespace Kestrion
{
	class Deformation;
	class Mask;

	class SharedImageSet : public Data, public SignalReceiver
	{
	public:
		SharedImageSet();
		/// A set of one frame holding `mem`.
		explicit SharedImageSet(std::unique_ptr<MemImage> mem);
		~SharedImageSet() override;
		SharedImageSet(const SharedImageSet&) = delete;
		SharedImageSet& operator=(const SharedImageSet&) = delete;

		/// A deep copy: cloned frames, selection, properties, modality, time stamps, masks and clones of
		/// all components.
		std::unique_ptr<SharedImageSet> clone() const;

		Kind kind() const override { return Kind::ImageSet; }
		Modality modality() const override { return m_modality; }
		void setModality(Modality modality) { m_modality = modality; }
		/// Placement of the representative frame; setting it moves every frame.
		Eigen::Matrix4d matrixToWorld() const override;
		void setMatrixToWorld(const Eigen::Matrix4d& matrix) override;

		int size() const { return static_cast<int>(m_frames.size()); }
		bool empty() const { return m_frames.empty(); }
		/// Index of the representative frame: the first selected one, else 0; -1 for an empty set.
		int focusIndex() const;
		/// The frame the user works on (an editor's current frame): the frame last given to
		/// setCurrentFrame while it exists, otherwise focusIndex(). It does not change the
		/// representative frame.
		int currentFrame() const;
		/// A negative index returns to following focusIndex(). No signal.
		void setCurrentFrame(int i) { m_currentFrame = i; }
		/// Frame i, or the representative frame for -1; null when out of range.
		SharedImage* get(int i = -1) const { return getShared(i).get(); }
		std::shared_ptr<SharedImage> getShared(int i = -1) const;
		/// The CPU copy of frame i (see SharedImage::mem), null when out of range.
		MemImage* mem(int i = -1) const;
		const std::vector<std::shared_ptr<SharedImage>>& frames() const { return m_frames; }

		/// Appends a frame with an empty component list; null is ignored (returns false).
		bool add(std::shared_ptr<SharedImage> frame);
		bool add(std::unique_ptr<MemImage> mem);
		/// Inserts a frame before index i (0 <= i <= size()); false otherwise.
		bool insert(int i, std::shared_ptr<SharedImage> frame);
		/// Replaces frame i, keeping its component list and time stamp; false when out of range or null.
		bool replace(int i, std::shared_ptr<SharedImage> frame);
		/// Removes frame i with its component list and time stamp; the selection is adjusted
		/// (indices above i move down, i itself is dropped). False when out of range.
		bool remove(int i);
		/// Removes every frame.
		void clear();

		const Selection& selection() const { return m_selection; }
		void setSelection(const Selection& selection);

		/// The set's own properties (for example "topDown", absent meaning true).
		Properties& properties() { return m_properties; }
		const Properties& properties() const { return m_properties; }

		/// True when every frame has a time stamp (false for an empty set).
		bool hasTimestamps() const;
		std::optional<double> timestamp(int i) const;
		/// False when out of range.
		bool setTimestamp(int i, std::optional<double> time);

		/// The mask of frame i (shared between sets holding the frame's clones), of the representative
		/// frame for -1; null when the frame has none or i is out of range.
		std::shared_ptr<const Mask> mask(int i) const;
		/// False when out of range.
		bool setMask(int i, std::shared_ptr<const Mask> mask);

		/// The deformation of the set's image for index -1 (see host/gl/Deformation.h), which the
		/// projector applies to the whole set; for a frame index, that frame's own deformation
		/// (BakeDeformationAlgorithm resamples one frame through it). Null when there is none or
		/// the index is out of range.
		std::shared_ptr<const Deformation> deformation(int i = -1) const;
		void setDeformation(std::shared_ptr<const Deformation> deformation) { m_deformation = std::move(deformation); }
		/// Attaches a deformation to frame i (null removes it); false when out of range. A frame's
		/// deformation follows it through insert and remove, and clones keep it.
		bool setDeformation(int i, std::shared_ptr<const Deformation> deformation);

		/// True when every frame has the same pixel type, sizes, channels, spacing, shift and scale.
		bool allEqual() const;

		/// Component list of frame i. Out-of-range indices are a programming error (std::out_of_range).
		const DataComponentList& elementwiseComponents(int i) const;
		DataComponentList& mutableComponents(int i);
		/// True when some frame's component list is not empty.
		bool hasElementwiseComponents() const;

		/// Emitted after frames were added, inserted, replaced or removed.
		SignalImpl<false> signalFramesChanged;
		/// Emitted after the selection changed.
		SignalImpl<false> signalSelectionChanged;

	private:
		struct FrameExtras
		{
			std::unique_ptr<DataComponentList> components;
			std::optional<double> timestamp;
			std::shared_ptr<const Mask> mask;
			std::shared_ptr<const Deformation> deformation;
		};
		FrameExtras makeExtras();

		// Declared in reverse order of destruction: the properties go first, the per-frame
		// component lists last among the members.
		std::vector<FrameExtras> m_frameExtras;
		Selection m_selection;
		int m_currentFrame = -1;
		std::vector<std::shared_ptr<SharedImage>> m_frames;
		Modality m_modality = Modality::NoModality;
		std::shared_ptr<const Deformation> m_deformation;
		Properties m_properties;
	};
}
