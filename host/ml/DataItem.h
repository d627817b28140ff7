#pragma once
// One sample of a machine-learning pipeline: named elements in a fixed order. Image and vector
// elements hold an image set (a vector element's channels are a field, not intensities); a
// key-point element holds points per frame and channel, a bounding-box element boxes per frame and
// channel, a tensor element one tensor per frame. Any element may be tagged as a target (a label
// or ground truth that intensity augmentations leave alone).
#include "frame/sdk/Tensor.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Kestrion::ML
{
	class DataElement
	{
	public:
		/// What an element holds; the default element choice of random operations prefers images.
		enum Kind : int
		{
			ImageKind = 0,
			VectorKind = 1,
			KeypointsKind = 2,
			BoundingBoxesKind = 3,
			TensorsKind = 4
		};

		virtual ~DataElement() = default;

		virtual Kind kind() const = 0;
		/// 2 for images, 3 for volumes (0 when the element holds nothing to measure).
		virtual int dimension() const = 0;
		/// Number of frames.
		virtual int batchSize() const = 0;
		/// An independent copy (image sets cloned).
		virtual std::unique_ptr<DataElement> clone() const = 0;

		bool isTarget() const { return m_target; }
		void tagAsTarget(bool target = true) { m_target = target; }

	protected:
		bool m_target = false;
	};

	/// An element whose contents are an image set.
	class SISBasedElement : public DataElement
	{
	public:
		explicit SISBasedElement(std::shared_ptr<SharedImageSet> sis)
			: m_sis(std::move(sis))
		{
		}
		const std::shared_ptr<SharedImageSet>& sis() const { return m_sis; }
		void setSis(std::shared_ptr<SharedImageSet> sis) { m_sis = std::move(sis); }

		int dimension() const override;
		int batchSize() const override { return m_sis ? m_sis->size() : 0; }

	protected:
		std::shared_ptr<SharedImageSet> m_sis;
	};

	class ImageElement : public SISBasedElement
	{
	public:
		using SISBasedElement::SISBasedElement;
		Kind kind() const override { return ImageKind; }
		std::unique_ptr<DataElement> clone() const override;
	};

	class VectorElement : public SISBasedElement
	{
	public:
		using SISBasedElement::SISBasedElement;
		Kind kind() const override { return VectorKind; }
		std::unique_ptr<DataElement> clone() const override;
	};

	/// Key points: per frame, per channel (one anatomy or class), a list of points.
	using KeypointSet = std::vector<std::vector<std::vector<Eigen::Vector3d>>>;

	class KeypointsElement : public DataElement
	{
	public:
		explicit KeypointsElement(std::shared_ptr<KeypointSet> keypoints)
			: m_keypoints(std::move(keypoints))
		{
		}
		Kind kind() const override { return KeypointsKind; }
		int dimension() const override { return 3; }
		int batchSize() const override { return m_keypoints ? static_cast<int>(m_keypoints->size()) : 0; }
		std::unique_ptr<DataElement> clone() const override;

		/// May be null.
		const std::shared_ptr<KeypointSet>& keypoints() const { return m_keypoints; }
		void setKeypoints(std::shared_ptr<KeypointSet> keypoints) { m_keypoints = std::move(keypoints); }

	private:
		std::shared_ptr<KeypointSet> m_keypoints;
	};

	/// Bounding boxes: per frame, per channel (one anatomy or class), a list of axis-aligned boxes
	/// in world coordinates.
	using BoundingBoxSet = std::vector<std::vector<std::vector<Eigen::AlignedBox3d>>>;

	class BoundingBoxesElement : public DataElement
	{
	public:
		explicit BoundingBoxesElement(std::shared_ptr<BoundingBoxSet> boxes)
			: m_boxes(std::move(boxes))
		{
		}
		Kind kind() const override { return BoundingBoxesKind; }
		int dimension() const override { return 3; }
		int batchSize() const override { return m_boxes ? static_cast<int>(m_boxes->size()) : 0; }
		std::unique_ptr<DataElement> clone() const override;

		/// May be null.
		const std::shared_ptr<BoundingBoxSet>& boxes() const { return m_boxes; }
		void setBoxes(std::shared_ptr<BoundingBoxSet> boxes) { m_boxes = std::move(boxes); }

	private:
		std::shared_ptr<BoundingBoxSet> m_boxes;
	};

	/// Tensors: one per frame (a feature vector, a regression target); an entry may be null.
	using TensorSet = std::vector<std::shared_ptr<Tensor<1>>>;

	class TensorsElement : public DataElement
	{
	public:
		explicit TensorsElement(std::shared_ptr<TensorSet> tensors)
			: m_tensors(std::move(tensors))
		{
		}
		Kind kind() const override { return TensorsKind; }
		/// Tensors have no extent to measure.
		int dimension() const override { return 0; }
		int batchSize() const override { return m_tensors ? static_cast<int>(m_tensors->size()) : 0; }
		/// The tensors' elements copied into new tensors.
		std::unique_ptr<DataElement> clone() const override;

		/// May be null.
		const std::shared_ptr<TensorSet>& tensors() const { return m_tensors; }
		void setTensors(std::shared_ptr<TensorSet> tensors) { m_tensors = std::move(tensors); }

	private:
		std::shared_ptr<TensorSet> m_tensors;
	};

	class DataItem
	{
	public:
		using Entry = std::pair<std::string, std::shared_ptr<DataElement>>;

		DataItem() = default;

		/// The elements in their order (a copy of the list; the elements are shared).
		std::vector<Entry> elements() const { return m_elements; }
		size_t size() const { return m_elements.size(); }
		bool empty() const { return m_elements.empty(); }
		/// The element of that name, or null.
		std::shared_ptr<DataElement> get(const std::string& name) const;
		/// Replaces the element of that name in its place, or appends it.
		void set(const std::string& name, std::shared_ptr<DataElement> element);
		/// As set(), wrapping the image set in an image element.
		void set(const std::string& name, std::shared_ptr<SharedImageSet> sis);
		/// Removes and returns the element of that name; null when there is none.
		std::shared_ptr<DataElement> pop(const std::string& name);

	private:
		std::vector<Entry> m_elements;
	};
}
