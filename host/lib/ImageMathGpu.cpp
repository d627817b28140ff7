#include "host/lib/ImageMathGpu.h"

#include <atomic>

namespace Kestrion::ImageMath
{
	namespace
	{
		std::atomic<GpuBackend*> g_backend{nullptr};
	}

	void setGpuBackend(GpuBackend* backend) { g_backend = backend; }
	GpuBackend* gpuBackend() { return g_backend; }

	namespace internal
	{
		bool assignGl(const ArrayBase& output, const GlExprInterface& tree, const std::array<bool, 4>& writeMask)
		{
			GpuBackend* backend = gpuBackend();
			return backend && backend->assign(output, tree, writeMask);
		}

		bool reduceGl(const GlExprInterface& operand, const ImgOps::BinaryImgOpGl& op, Eigen::VectorXd& result, std::vector<Eigen::Vector4i>* positions)
		{
			GpuBackend* backend = gpuBackend();
			const ExprInterface* e = operand.exprInterface();
			if (!backend || !e || e->deviceStrategy() == CpuOnly || e->imgDesc().dimension() == 1)
				return false;
			return backend->reduce(operand, op, result, positions);
		}
	}
}
