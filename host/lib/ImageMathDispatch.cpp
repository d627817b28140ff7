#include "host/lib/ImageMathDispatch.h"

#include "host/core/Log.h"
#include "host/lib/SharedImageSet.h"

#include <string>

namespace Kestrion::ImageMath::internal
{
	void ThreadPoolHolder::dispatch(std::function<void()> task)
	{
		if (!m_pool && !m_pending)
		{
			m_pending = std::move(task);
			return;
		}
		if (!m_pool)
		{
			m_pool = std::make_unique<Threading::ThreadPool>(0);
			m_pool->enqueue(std::move(m_pending));
			m_pending = nullptr;
		}
		m_pool->enqueue(std::move(task));
	}

	void ThreadPoolHolder::finish()
	{
		if (m_pending)
		{
			auto task = std::move(m_pending);
			m_pending = nullptr;
			task();
		}
		if (m_pool)
		{
			m_pool->waitUntilFinished(0);
			m_pool.reset();
		}
	}

	void dispatchThread(std::function<void()> task, ThreadPoolHolder& holder) { holder.dispatch(std::move(task)); }

	bool evaluateOnGPU(const SharedImage* frame, DeviceStrategy outputStrategy, DeviceStrategy treeStrategy)
	{
		if (outputStrategy == CpuOnly)
			return false;
		const bool hasGl = frame && frame->hasGl();
		return treeStrategy == ForceGpu || (treeStrategy == FollowData && hasGl);
	}

	namespace
	{
		void logError(const std::string& message) { Log::log(Log::Error, "ImageMath", message); }

		// Leaves and whether they are read at the output's element index (not below a resampling
		// node, which reads its operand at mapped positions).
		void collectLeaves(const GlExprInterface& node, bool indexed, std::vector<std::pair<const ArrayBase*, bool>>& out)
		{
			if (const auto* leaf = dynamic_cast<const ArrayBase*>(&node))
			{
				out.push_back({leaf, indexed && !leaf->isBlock()});
				return;
			}
			const bool below = indexed && !dynamic_cast<const ResampleBase*>(&node);
			for (const GlExprInterface* child : node.children())
				collectLeaves(*child, below, out);
		}

		bool checkLeaf(const ArrayBase& leaf, bool indexed, PixelType evaluationType, const ImageDescriptor& output, bool quiet)
		{
			const auto report = [quiet](const std::string& message) {
				if (!quiet)
					Log::log(Log::Error, "ImageMath", message);
			};
			const MemImage* mem = nullptr;
			if (leaf.leafKind() == ArrayBase::FrameLeaf)
			{
				mem = leaf.frame() ? leaf.frame()->mem() : nullptr;
				if (!mem)
				{
					report("Expression operand frame has no memory image");
					return false;
				}
				const PixelType wanted = leaf.elementType().value_or(evaluationType);
				if (mem->pixelType() != wanted)
				{
					report("Expression operand frame holds " + std::string(pixelTypeName(mem->pixelType())) + " data but would be read as " +
					         std::string(pixelTypeName(wanted)) + "; give the operand its element type explicitly");
					return false;
				}
			}
			else if (leaf.leafKind() == ArrayBase::SetLeaf)
			{
				report("Expression operand set must be converted per frame before CPU evaluation");
				return false;
			}
			else if (!leaf.imageAddress())
			{
				report("Expression operand image is missing");
				return false;
			}
			const ImageDescriptor d = leaf.imgDesc();
			if (indexed && (d.width != output.width || d.height != output.height || d.slices != output.slices))
			{
				report("Expression operand of " + d.toString() + " does not match the output of " + output.toString());
				return false;
			}
			return true;
		}
	}

	bool checkCpuOperands(const GlExprInterface& tree, PixelType evaluationType, const ImageDescriptor& output, bool quiet)
	{
		std::vector<std::pair<const ArrayBase*, bool>> leaves;
		collectLeaves(tree, true, leaves);
		for (const auto& [leaf, indexed] : leaves)
			if (!checkLeaf(*leaf, indexed, evaluationType, output, quiet))
				return false;
		return true;
	}

	bool checkSetOperands(const GlExprInterface& tree, int n)
	{
		for (const ArrayBase* leaf : getArrays(tree, false))
		{
			if (leaf->leafKind() != ArrayBase::SetLeaf)
				continue;
			const int k = leaf->set() ? leaf->set()->size() : 0;
			if (k != 1 && k != n)
			{
				logError("Expression operand set has " + std::to_string(k) + " frames where 1 or " + std::to_string(n) + " are needed");
				return false;
			}
		}
		return true;
	}

	void prepareOperandMemory(const GlExprInterface& tree)
	{
		for (const ArrayBase* leaf : getArrays(tree, false))
			if (leaf->leafKind() == ArrayBase::FrameLeaf && leaf->frame())
				leaf->frame()->prepareMem();
	}
}
