#pragma once
// Base of the machine-learning operations of the host's pipelines. An operation has a name, a
// processing policy (which elements of a data item its default `process` hands to the per-set
// work functions), an optional element filter (only elements whose names it holds are considered;
// an empty filter admits none), its own random generator, a computing device and a list of
// registered parameters through which it is configured.
//
// Processing policies of the default `process`:
//   0 (NonTargetElements): every admitted image, vector and key-point element that is not a
//      target, so label maps and other ground truth never pass through intensity operations;
//   1 (AllElements): every admitted element, targets included.
// Image elements go to processImages, vector elements to processVectors, key points to
// processPoints, bounding boxes to processBoxes, tensors to processTensors; each result replaces
// the element's contents.
#include "host/core/Configurable.h"
#include "host/core/Properties.h"
#include "host/lib/Random.h"
#include "host/lib/SharedImageSet.h"
#include "host/ml/DataItem.h"
#include "host/ml/OperationException.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Kestrion::ML
{
	enum class ComputingDevice : std::int32_t
	{
		CPU = 0,
		GPU = 1
	};

	class Operation : public Configurable
	{
	public:
		enum ProcessingPolicy : std::int32_t
		{
			NonTargetElements = 0,
			AllElements = 1
		};

		using ElementFilter = std::optional<std::set<std::string>>;

		explicit Operation(std::string name = "Operation", ProcessingPolicy policy = NonTargetElements);
		~Operation() override;

		/// Runs the operation on the item in place (see the processing policies above).
		virtual void process(DataItem& item);
		virtual std::shared_ptr<SharedImageSet> process(std::shared_ptr<SharedImageSet> images);
		virtual std::shared_ptr<KeypointSet> process(std::shared_ptr<KeypointSet> keypoints);
		virtual std::shared_ptr<BoundingBoxSet> process(std::shared_ptr<BoundingBoxSet> boxes);
		/// The owned form: the set goes through processImages and comes back owned by the caller.
		virtual std::unique_ptr<SharedImageSet> process(std::unique_ptr<SharedImageSet> images);
		/// Whether the item holds what the operation needs; the base needs nothing.
		virtual bool checkRequiredItemsTypes(const DataItem& item) const;

		/// Configures every registered parameter from the block; parameter errors
		/// (ParamException) leave the call. True when the block was taken.
		virtual bool configure(const Properties& properties);
		/// Every registered parameter written into one block.
		virtual Properties configuration() const;
		/// The keys configure reads: the name and the old names of every registered parameter, in
		/// registration order. A key of a configuration that is not among them is not used.
		virtual std::vector<std::string> configurationKeys() const;
		using Configurable::configuration;
		using Configurable::configure;

		virtual void setProcessingPolicy(ProcessingPolicy policy) { m_processingPolicy = policy; }
		virtual void seedRandomEngine(std::uint32_t seed) { m_random.reseed(seed); }
		virtual void setComputingDevice(ComputingDevice device) { m_device = device; }
		virtual void setErrorOnUnexpectedBehaviour(bool error) { m_errorOnUnexpectedBehaviour = error; }
		virtual bool doesNotModifyInput() const { return false; }
		virtual bool supportsInversion() const { return false; }
		virtual void setRecordIdentifier(const std::string& identifier) { m_recordIdentifier = identifier; }

		/// Per-set work functions; the base returns its input unchanged.
		virtual std::shared_ptr<SharedImageSet> processImages(std::shared_ptr<SharedImageSet> images) const { return images; }
		virtual std::shared_ptr<BoundingBoxSet> processBoxes(std::shared_ptr<BoundingBoxSet> boxes) const { return boxes; }
		virtual std::shared_ptr<KeypointSet> processPoints(std::shared_ptr<KeypointSet> keypoints) const { return keypoints; }
		virtual std::shared_ptr<SharedImageSet> processVectors(std::shared_ptr<SharedImageSet> vectors) const { return vectors; }
		virtual std::shared_ptr<TensorSet> processTensors(std::shared_ptr<TensorSet> tensors) const { return tensors; }

		/// Whether work on this set runs on the GPU.
		virtual bool useGPU(const SharedImageSet* images) const;
		virtual bool allowChannelBatchOnGPU() const { return false; }

		const std::string& name() const { return m_name; }
		ProcessingPolicy processingPolicy() const { return m_processingPolicy; }
		ComputingDevice computingDevice() const { return m_device; }
		bool errorOnUnexpectedBehaviour() const { return m_errorOnUnexpectedBehaviour; }
		const std::string& recordIdentifier() const { return m_recordIdentifier; }

		const ElementFilter& elementFilter() const { return m_elementFilter; }
		void setElementFilter(ElementFilter filter) { m_elementFilter = std::move(filter); }
		/// Whether the filter admits an element of that name (no filter admits all).
		bool admits(const std::string& elementName) const;

		Random::Generator& randomGenerator() const { return m_random; }

		/// Throws OperationException "[ML.<name>] <text>".
		[[noreturn]] void throwOperationError(const std::string& text) const;
		/// Something the operation can live with but the caller may not expect: a warning under
		/// "ML.<name>", or an OperationException when errors on unexpected behaviour are switched on.
		void warnOperationUnexpectedBehaviour(const std::string& text) const;

		/// Makes the set ready on the computing device: GPU copies uploaded (frames that cannot
		/// live on the GPU stay on the CPU), or for the CPU current memory images and no GPU copies.
		void prepareInputForDevice(SharedImageSet& images) const;
		static bool inputIsEmptyOrNull(const std::shared_ptr<SharedImageSet>& images) { return !images || images->empty(); }

	private:
		std::string m_name;
		ProcessingPolicy m_processingPolicy;
		ElementFilter m_elementFilter;
		bool m_errorOnUnexpectedBehaviour = false;
		mutable Random::Generator m_random;
		ComputingDevice m_device = ComputingDevice::CPU;
		std::string m_recordIdentifier;
	};
}
