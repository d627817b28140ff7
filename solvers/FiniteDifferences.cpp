#include "solvers/FiniteDifferences.h"

#include "data/ConeBeamUtils.h"
#include "operators/OutputUpdate.h"
#include "solvers/FrameKernel.h"

namespace Kestrion::CT
{
	namespace
	{
		constexpr std::string_view category = "CT.FiniteDifferences";

		int dimensionOf(const SharedImageSet& set, int i) { return set.get(i)->descriptor().dimension(); }

		bool selectedIn(const SharedImageSet& set, int i) { return set.selection().isSelected(i, Selection::NoneSelectsAll); }

		/// Neither set selects frame i: it is not part of the operation in either direction.
		detail::FrameAction actionFor(const SharedImageSet& input, const SharedImageSet& output, int i)
		{
			const bool in = selectedIn(input, i);
			const bool out = selectedIn(output, i);
			if (in && out)
				return detail::FrameAction::Compute;
			return in || out ? detail::FrameAction::Zero : detail::FrameAction::Skip;
		}
	}

	FiniteDifferences::FiniteDifferences(const SharedImageSet& domain)
		: LinearOperatorEvalInputExpr<true>(&domain, nullptr)
	{
	}

	FiniteDifferences::~FiniteDifferences() = default;

	std::unique_ptr<LinearOperator> FiniteDifferences::clone() const { return std::make_unique<FiniteDifferences>(domainRef()); }

	std::unique_ptr<SharedImageSet> FiniteDifferences::createRangeSis() const
	{
		const ImageDescriptor& d = domainRef().get(-1)->descriptor();
		const int axes = d.slices > 1 ? 3 : (d.height > 1 ? 2 : 1);
		return detail::cloneContainer(domainRef(), std::nullopt, axes);
	}

	Status FiniteDifferences::apply(const SharedImageSet& input, SharedImageSet& output, const ImageMath::ExprBase* update) const
	{
		detail::FrameKernel kernel;
		kernel.category = category;
		kernel.channels = input.empty() ? 1 : dimensionOf(input, 0);
		kernel.frameChannels = 0;
		kernel.action = [&](int i) { return actionFor(input, output, i); };
		kernel.check = [&](int i) -> std::string_view {
			return dimensionOf(input, i) == detail::channelCount(output, i) ? std::string_view{} : "Number of channels in output not correct.";
		};
		kernel.compute = [](const detail::FrameValues& v, detail::FrameValues& r) {
			const int axes = r.channels;
			for (int z = 0; z < v.slices; ++z)
				for (int y = 0; y < v.height; ++y)
					for (int x = 0; x < v.width; ++x)
					{
						const double centre = v.at(x, y, z, 0);
						r.at(x, y, z, 0) = (x + 1 < v.width ? v.at(x + 1, y, z, 0) : 0.0) - centre;
						if (axes > 1)
							r.at(x, y, z, 1) = (y + 1 < v.height ? v.at(x, y + 1, z, 0) : 0.0) - centre;
						if (axes > 2)
							r.at(x, y, z, 2) = (z + 1 < v.slices ? v.at(x, y, z + 1, 0) : 0.0) - centre;
					}
		};
		return detail::runFrameKernel(kernel, input, output, update);
	}

	Status FiniteDifferences::applyAdjoint(const SharedImageSet& input, SharedImageSet& output, const ImageMath::ExprBase* update) const
	{
		detail::FrameKernel kernel;
		kernel.category = category;
		kernel.action = [&](int i) { return actionFor(input, output, i); };
		kernel.check = [&](int i) -> std::string_view {
			return dimensionOf(output, i) == detail::channelCount(input, i) ? std::string_view{} : "Number of channels in Input not correct.";
		};
		kernel.compute = [](const detail::FrameValues& w, detail::FrameValues& r) {
			const int axes = w.channels;
			for (int z = 0; z < w.slices; ++z)
				for (int y = 0; y < w.height; ++y)
					for (int x = 0; x < w.width; ++x)
					{
						double sum = (x > 0 ? w.at(x - 1, y, z, 0) : 0.0) - w.at(x, y, z, 0);
						if (axes > 1)
							sum += (y > 0 ? w.at(x, y - 1, z, 1) : 0.0) - w.at(x, y, z, 1);
						if (axes > 2)
							sum += (z > 0 ? w.at(x, y, z - 1, 2) : 0.0) - w.at(x, y, z, 2);
						r.at(x, y, z, 0) = sum;
					}
		};
		return detail::runFrameKernel(kernel, input, output, update);
	}
}
