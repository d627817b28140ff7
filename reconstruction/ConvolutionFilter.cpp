#include "reconstruction/ConvolutionFilter.h"

#include "data/ConeBeamUtils.h"
#include "data/PerFrameGeometry.h"
#include "host/core/Log.h"
#include "host/lib/Data.h"
#include "host/lib/SharedImageSet.h"
#include "operators/OutputUpdate.h"
#include "reconstruction/GlRowConvolution.h"

#include <cstring>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* s_cacheCategory = "CT.Pipeline.LRUCacheDecoratorBlock";
	}

	ConvolutionFilter::ConvolutionFilter(const SharedImageSet& set, const GL::Texture* kernel)
		: LinearOperatorEvalInputExpr<false>(&set, &set)
		, m_convolution(std::make_unique<GlRowConvolution>())
	{
		if (kernel)
			setKernel(kernel);
	}

	ConvolutionFilter::~ConvolutionFilter() = default;

	bool ConvolutionFilter::setKernel(const GL::Texture* kernel)
	{
		m_kernel = kernel;
		m_kernelValid = false;
		if (kernel)
			m_kernelValid = m_convolution->setKernel(kernel);
		else
			m_convolution->setKernel(std::vector<float>());
		return m_kernelValid;
	}

	const std::vector<float>& ConvolutionFilter::kernelTaps() const { return m_convolution->taps(); }

	Status ConvolutionFilter::apply(const ImageMath::ExprBase& input, const SharedImageSet& inputSet, SharedImageSet& output,
	                                const ImageMath::ExprBase* update) const
	{
		if (!m_kernelValid)
		{
			Log::log(Log::Error, "", "No valid kernel");
			return Status::Invalid;
		}
		if (&inputSet == &output)
		{
			Log::log(Log::Error, "", "Input and output images should not be the same!");
			return Status::Invalid;
		}
		if (inputSet.size() != output.size())
		{
			Log::log(Log::Error, "", "Input and output images do not have matching sizes");
			return Status::Invalid;
		}
		const Selection& selection = inputSet.selection();
		for (int i = 0; i < output.size(); ++i)
		{
			if (!selection.isSelected(i, Selection::NoneSelectsAll))
				continue;
			if (m_cancelled && m_cancelled())
				return Status::Cancelled;
			SharedImage* target = output.get(i);
			const auto inputFrame = input.convertToSharedImgExpr(i);
			std::unique_ptr<ImageMath::ExprBase> updateFrame = update ? update->convertToSharedImgExpr(i) : nullptr;
			if (!target || !inputFrame || (update && !updateFrame) || !m_convolution->compute(*inputFrame, *target, updateFrame.get()))
			{
				Log::log(Log::Error, "CT.ConvolutionFilter", "Frame " + std::to_string(i) + " cannot be filtered");
				return Status::Failed;
			}
			if (m_frameFiltered)
				m_frameFiltered(i);
		}
		return Status::Success;
	}

	Status ConvolutionFilter::applyAdjoint(const ImageMath::ExprBase& input, const SharedImageSet& inputSet, SharedImageSet& output,
	                                       const ImageMath::ExprBase* update) const
	{
		return apply(input, inputSet, output, update);
	}

	std::unique_ptr<LinearOperator> ConvolutionFilter::clone() const { return std::make_unique<ConvolutionFilter>(domainRef(), m_kernel); }

	// --- cached variant

	bool LRUCacheMixin<ConvolutionFilter>::Source::operator==(const Source& other) const
	{
		if (taps != other.taps || inputDescription != other.inputDescription || frames != other.frames || selection != other.selection ||
		    geometry.size() != other.geometry.size())
			return false;
		for (size_t i = 0; i < geometry.size(); ++i)
			// Bitwise, so that NaN matrices never match and every change counts.
			if (std::memcmp(geometry[i].data(), other.geometry[i].data(), sizeof(Eigen::Matrix4d)) != 0)
				return false;
		return true;
	}

	LRUCacheMixin<ConvolutionFilter>::CacheElem::CacheElem(const SharedImageSet& key, std::unique_ptr<SharedImageSet> result, Source source)
		: m_key(&key)
		, m_result(std::move(result))
		, m_source(std::move(source))
	{
		key.signalSelectionChanged.connect(this, [this] { outdate(); });
		key.signalFramesChanged.connect(this, [this] { outdate(); });
		key.signalDeleted.connect(this, [this](const Data*) {
			m_orphaned = true;
			outdate();
		});
		for (const auto& frame : key.frames())
		{
			frame->signalDataChanged.connect(this, [this](const SharedImage*) { outdate(); });
			frame->signalGeometryChanged.connect(this, [this](const SharedImage*) { outdate(); });
		}
	}

	LRUCacheMixin<ConvolutionFilter>::CacheElem::~CacheElem() = default;

	void LRUCacheMixin<ConvolutionFilter>::CacheElem::outdate()
	{
		m_valid = false;
		disconnectAllSignals();
	}

	LRUCacheMixin<ConvolutionFilter>::LRUCacheMixin(const SharedImageSet& set, const GL::Texture* kernel)
		: ConvolutionFilter(set, kernel)
	{
	}

	LRUCacheMixin<ConvolutionFilter>::~LRUCacheMixin() { m_cache.clear(); }

	void LRUCacheMixin<ConvolutionFilter>::setCacheSize(int n)
	{
		if (n < 1)
		{
			Log::log(Log::Error, "", "Nonpositive cache size requested, using 1 instead");
			n = 1;
		}
		m_cache.setMaxCost(n);
	}

	void LRUCacheMixin<ConvolutionFilter>::clearCache() { m_cache.clear(); }

	void LRUCacheMixin<ConvolutionFilter>::dropOrphans()
	{
		m_cache.eraseIf([](const SharedImageSet* const&, const CacheElem& element) { return element.orphaned(); });
	}

	LRUCacheMixin<ConvolutionFilter>::Source LRUCacheMixin<ConvolutionFilter>::describe(const SharedImageSet& inputSet,
	                                                                                    const std::string& inputDescription) const
	{
		Source source;
		source.taps = kernelTaps();
		source.inputDescription = inputDescription;
		for (const auto& frame : inputSet.frames())
			source.frames.push_back(frame.get());
		source.selection = inputSet.selection().indices(inputSet.size(), Selection::NoneSelectsAll);
		if (Utils::isConeBeamData(inputSet))
			for (int i = 0; i < inputSet.size(); ++i)
				source.geometry.push_back(GeometryUtils::matrixGlToImage(inputSet, i));
		return source;
	}

	Status LRUCacheMixin<ConvolutionFilter>::runBlock(DataList& input, DataList& output)
	{
		const auto inputSets = input.all<SharedImageSet>();
		if (input.size() != 1 || inputSets.size() != 1 || !output.empty())
			return LinearOperator::runBlock(input, output);
		const SharedImageSet& set = *inputSets.front();
		SharedImageSet* result = nullptr;
		const ImageMath::internal::PolyWrapper<ImageMath::ConstSetLeaf> leaf(detail::readLeaf(set));
		const Status status = filterCached(leaf, set, std::string(), result);
		if (status == Status::Success)
			output.add(result);
		return status;
	}

	Status LRUCacheMixin<ConvolutionFilter>::filterCached(const ImageMath::ExprBase& input, const SharedImageSet& inputSet,
	                                                      const std::string& inputDescription, SharedImageSet*& result)
	{
		result = nullptr;
		dropOrphans();
		Source source = describe(inputSet, inputDescription);
		if (CacheElem* element = m_cache.find(&inputSet))
		{
			if (element->valid() && element->source() == source && m_kernelValid)
			{
				Log::log(Log::Info, s_cacheCategory, "Found result in cache");
				result = element->result();
				return Status::Success;
			}
			Log::log(Log::Info, s_cacheCategory, "Overriding outdated result");
		}
		// Only the frames filtered below hold values: the result carries the input's selection, so
		// that whoever reads it on visits exactly those.
		std::unique_ptr<SharedImageSet> filtered = detail::cloneContainer(inputSet, PixelType::Float, 0);
		filtered->setSelection(inputSet.selection());
		const Status status = apply(input, inputSet, *filtered);
		if (status != Status::Success)
			return status;
		Log::log(Log::Info, s_cacheCategory, "Adding result to cache");
		result = filtered.get();
		m_cache.insert(&inputSet, std::make_unique<CacheElem>(inputSet, std::move(filtered), std::move(source)), 1);
		return Status::Success;
	}
}
