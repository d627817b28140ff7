/*
 * Keeps an ordered list of shared frames and, in a second vector at the same indices, what the set
 * itself stores for each frame: components, time stamp, mask and deformation. Appending goes
 * through insert, so that insert, remove and clear are where the two vectors change length, always
 * together. Index -1 is resolved by focusIndex for frame and mask lookups. Changes to the frame
 * list are announced after both vectors agree again, so listeners can query the set.
 */
#include "host/lib/SharedImageSet.h"

#include <stdexcept>
#include <string>

namespace Kestrion
{
	SharedImageSet::SharedImageSet() = default;

	SharedImageSet::SharedImageSet(std::unique_ptr<MemImage> mem) { add(std::move(mem)); }

	SharedImageSet::~SharedImageSet() = default;

	// The frames are cloned, but masks and deformations are shared pointers to const objects, so
	// the copy refers to the same ones as this set.
	std::unique_ptr<SharedImageSet> SharedImageSet::clone() const
	{
		auto copy = std::make_unique<SharedImageSet>();
		copy->setName(name());
		copy->m_modality = m_modality;
		copy->m_properties = m_properties;
		copy->components().addClonesOf(components());
		for (int i = 0; i < size(); ++i)
		{
			// The frame must be added first: add creates the extras entry that the setters below
			// write to, and they would return false without it.
			copy->add(std::shared_ptr<SharedImage>(m_frames[static_cast<size_t>(i)]->clone()));
			copy->setTimestamp(i, timestamp(i));
			copy->setMask(i, mask(i));
			copy->setDeformation(i, deformation(i));
			copy->mutableComponents(i).addClonesOf(elementwiseComponents(i));
		}
		copy->m_selection = m_selection;
		copy->m_deformation = m_deformation;
		return copy;
	}

	Eigen::Matrix4d SharedImageSet::matrixToWorld() const
	{
		const SharedImage* focus = get(-1);
		return focus ? focus->matrixToWorld() : Eigen::Matrix4d::Identity();
	}

	// Frames may belong to other sets too, which then see the new placement as well.
	void SharedImageSet::setMatrixToWorld(const Eigen::Matrix4d& matrix)
	{
		for (auto& frame : m_frames)
			frame->setMatrixToWorld(matrix);
	}

	int SharedImageSet::focusIndex() const
	{
		if (m_frames.empty())
			return -1;
		const int first = m_selection.first();
		// A selection may name a frame the set does not have: with 3 frames and a first index of 5
		// the result is 0.
		return first >= 0 && first < size() ? first : 0;
	}

	int SharedImageSet::currentFrame() const
	{
		// The stored index is left as it is when it does not fit, so it takes effect again once
		// the set has grown enough.
		return m_currentFrame >= 0 && m_currentFrame < size() ? m_currentFrame : focusIndex();
	}

	std::shared_ptr<SharedImage> SharedImageSet::getShared(int i) const
	{
		if (i == -1)
			i = focusIndex();
		// An empty set ends here as well, since focusIndex then returns -1 again.
		if (i < 0 || i >= size())
			return nullptr;
		return m_frames[static_cast<size_t>(i)];
	}

	MemImage* SharedImageSet::mem(int i) const
	{
		SharedImage* frame = get(i);
		return frame ? frame->mem() : nullptr;
	}

	// The list is held by pointer, so its address stays the same when entries shift inside the
	// vector.
	SharedImageSet::FrameExtras SharedImageSet::makeExtras() { return FrameExtras{std::make_unique<DataComponentList>(this), std::nullopt, nullptr, nullptr}; }

	bool SharedImageSet::add(std::shared_ptr<SharedImage> frame) { return insert(size(), std::move(frame)); }

	bool SharedImageSet::add(std::unique_ptr<MemImage> mem)
	{
		if (!mem)
			return false;
		return add(std::make_shared<SharedImage>(std::move(mem)));
	}

	bool SharedImageSet::insert(int i, std::shared_ptr<SharedImage> frame)
	{
		if (!frame || i < 0 || i > size())
			return false;
		m_frames.insert(m_frames.begin() + i, std::move(frame));
		m_frameExtras.insert(m_frameExtras.begin() + i, makeExtras());
		// Skipped for an append, which moves no existing frame. Otherwise a selection of 0 and 2
		// becomes 0 and 3 after an insert at 1.
		if (i < size() - 1)
		{
			// Indices at and above i moved up by one; the selection follows its frames.
			std::vector<int> moved;
			for (int s : m_selection.indices(size()))
				moved.push_back(s >= i ? s + 1 : s);
			if (!m_selection.isNone())
				m_selection.setIndices(std::move(moved));
		}
		signalFramesChanged.emitSignal();
		return true;
	}

	bool SharedImageSet::replace(int i, std::shared_ptr<SharedImage> frame)
	{
		if (!frame || i < 0 || i >= size())
			return false;
		// The extras entry is not touched, so mask and deformation stay with the index too, not
		// with the old frame.
		m_frames[static_cast<size_t>(i)] = std::move(frame);
		signalFramesChanged.emitSignal();
		return true;
	}

	bool SharedImageSet::remove(int i)
	{
		if (i < 0 || i >= size())
			return false;
		const bool hadSelection = !m_selection.isNone();
		std::vector<int> kept;
		// Read before the erase, while size() still counts frame i. Removing frame 1 from a
		// selection of 1 and 3 leaves 2.
		for (int s : m_selection.indices(size()))
			if (s != i)
				kept.push_back(s > i ? s - 1 : s);
		m_frames.erase(m_frames.begin() + i);
		m_frameExtras.erase(m_frameExtras.begin() + i);
		if (hadSelection)
		{
			m_selection.setIndices(std::move(kept));
			signalSelectionChanged.emitSignal();
		}
		signalFramesChanged.emitSignal();
		return true;
	}

	void SharedImageSet::clear()
	{
		if (m_frames.empty())
			return;
		m_frames.clear();
		m_frameExtras.clear();
		if (!m_selection.isNone())
		{
			m_selection.clear();
			signalSelectionChanged.emitSignal();
		}
		signalFramesChanged.emitSignal();
	}

	void SharedImageSet::setSelection(const Selection& selection)
	{
		if (selection == m_selection)
			return;
		m_selection = selection;
		signalSelectionChanged.emitSignal();
	}

	bool SharedImageSet::hasTimestamps() const
	{
		if (m_frameExtras.empty())
			return false;
		for (auto& extras : m_frameExtras)
			if (!extras.timestamp)
				return false;
		return true;
	}

	// Here -1 is simply out of range; it does not stand for the representative frame as it does in
	// mask().
	std::optional<double> SharedImageSet::timestamp(int i) const
	{
		if (i < 0 || i >= size())
			return std::nullopt;
		return m_frameExtras[static_cast<size_t>(i)].timestamp;
	}

	bool SharedImageSet::setTimestamp(int i, std::optional<double> time)
	{
		if (i < 0 || i >= size())
			return false;
		m_frameExtras[static_cast<size_t>(i)].timestamp = time;
		return true;
	}

	std::shared_ptr<const Mask> SharedImageSet::mask(int i) const
	{
		if (i == -1)
			i = focusIndex();
		if (i < 0 || i >= size())
			return nullptr;
		return m_frameExtras[static_cast<size_t>(i)].mask;
	}

	bool SharedImageSet::setMask(int i, std::shared_ptr<const Mask> mask)
	{
		if (i < 0 || i >= size())
			return false;
		m_frameExtras[static_cast<size_t>(i)].mask = std::move(mask);
		return true;
	}

	std::shared_ptr<const Deformation> SharedImageSet::deformation(int i) const
	{
		if (i == -1)
			return m_deformation;
		if (i < 0 || i >= size())
			return nullptr;
		return m_frameExtras[static_cast<size_t>(i)].deformation;
	}

	bool SharedImageSet::setDeformation(int i, std::shared_ptr<const Deformation> deformation)
	{
		if (i < 0 || i >= size())
			return false;
		m_frameExtras[static_cast<size_t>(i)].deformation = std::move(deformation);
		return true;
	}

	// Comparing with the first frame is enough. An empty set gives true, because the loop never
	// reaches front().
	bool SharedImageSet::allEqual() const
	{
		for (auto& frame : m_frames)
			if (!(frame->descriptor() == m_frames.front()->descriptor()))
				return false;
		return true;
	}

	const DataComponentList& SharedImageSet::elementwiseComponents(int i) const
	{
		if (i < 0 || i >= size())
			throw std::out_of_range("SharedImageSet: frame index " + std::to_string(i) + " out of range");
		return *m_frameExtras[static_cast<size_t>(i)].components;
	}

	DataComponentList& SharedImageSet::mutableComponents(int i)
	{
		// The cast is valid because this method runs on a non-const set; going through the const
		// overload keeps the range check in one place.
		return const_cast<DataComponentList&>(std::as_const(*this).elementwiseComponents(i));
	}

	bool SharedImageSet::hasElementwiseComponents() const
	{
		for (auto& extras : m_frameExtras)
			if (!extras.components->empty())
				return true;
		return false;
	}
}
