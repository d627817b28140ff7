/*
 * Brings the image elements of a data item onto one common square grid and turns an optional
 * direction field to match. The process method works in stages: it checks the settings and the
 * field, collects the image names, derives the grid from the first of them, resamples everything
 * into new sets, swaps these in and finally turns the field in place. The casts in the later
 * stages rely on the type checks of the earlier ones. The random variant owns such an operation
 * and writes new settings into it for each draw.
 */
#include "ml/XRaySamplingOperation.h"

#include "host/core/Log.h"
#include "host/lib/Pose.h"
#include "host/lib/SharedImageSet.h"

#include <cmath>
#include <numbers>

namespace Kestrion::CT
{
	namespace
	{
		// Logs under the name of the operation passed in, so both classes here can use it, and
		// then throws: callers need no return after it.
		void refuseSamplingSetting(const ML::Operation& operation, const std::string& text)
		{
			Log::log(Log::Error, "ML." + operation.name(), text);
			throw ML::ParamException(text);
		}

		/// One turn of a pair (u, v) by the unit complex number (c, s).
		void turnPair(float& u, float& v, float c, float s)
		{
			// Both results are computed before either is stored, because u and v are references
			// and the second line still needs the old u. With c = 0 and s = 1 the pair (1, 0)
			// becomes (0, -1): the components turn by the negative angle, which is how a fixed
			// direction reads in axes turned by the positive one.
			const float nu = c * u + s * v;
			const float nv = c * v - s * u;
			u = nu;
			v = nv;
		}
	}

	XRaySamplingOperation::XRaySamplingOperation()
		: ML::Operation("XRaySamplingOperation", ML::Operation::AllElements)
		, m_resampler(std::make_unique<ML::ImageResampler>())
	{
	}

	XRaySamplingOperation::~XRaySamplingOperation() = default;

	bool XRaySamplingOperation::configure(const Properties& properties)
	{
		// The base takes the values over first, since the check reads the parameters and not the
		// properties. When it throws, the refused values are therefore already set.
		const bool taken = ML::Operation::configure(properties);
		validateParameters();
		return taken;
	}

	void XRaySamplingOperation::validateParameters() const
	{
		// A factor of 0 would give the grid a pixel spacing of 0, and a negative one a negative
		// spacing.
		const Eigen::Vector2d& stretch = p_sideStretching.value();
		if (!stretch.allFinite() || (stretch.array() <= 0.0).any())
			refuseSamplingSetting(*this, "Parameter 'side_stretching' must hold finite positive factors");
		if (!std::isfinite(p_rotation.value()) || !p_centerTex.value().allFinite())
			refuseSamplingSetting(*this, "Parameters 'rotation' and 'center_tex' must be finite numbers");
	}

	void XRaySamplingOperation::process(ML::DataItem& item)
	{
		// Checked again here because values set directly on the parameters, as the random variant
		// does, never pass through configure.
		validateParameters();
		const std::string& fieldName = p_directionFieldName.value();

		// Everything is checked first, so that a rejected item stays as it was.
		std::shared_ptr<ML::DataElement> field;
		if (!fieldName.empty())
		{
			field = item.get(fieldName);
			if (!field)
				throwOperationError("Missing direction field");
			const auto* vectors = dynamic_cast<const ML::VectorElement*>(field.get());
			if (!vectors)
				throwOperationError("Direction field must be a vector element");
			// The turn at the end reads the raw memory as float, so every frame must have that
			// type. A vector element without a set passes, and there is then nothing to turn.
			if (vectors->sis())
				for (const auto& image : vectors->sis()->frames())
					if (!image || image->descriptor().pixelType != PixelType::Float)
						throwOperationError("Direction field must be of type float");
		}
		std::vector<std::string> work;
		std::shared_ptr<SharedImageSet> reference;
		for (const auto& [name, element] : item.elements())
		{
			// The field is left out by name: its pairs are turned in place and must not be
			// resampled as an image.
			if (!element || name == fieldName || !admits(name))
				continue;
			const auto* image = dynamic_cast<const ML::ImageElement*>(element.get());
			if (!image)
				continue;
			if (!image->sis() || image->sis()->empty())
				throwOperationError("Image element '" + name + "' holds no image");
			// The first admitted image element fixes the grid for all of them, so the order of the
			// item's elements matters when their sizes differ.
			if (!reference)
				reference = image->sis();
			work.push_back(name);
		}
		if (work.empty())
			throwOperationError("No image elements found in input data item");

		// The output grid.
		const ImageDescriptorWorld input = reference->get(-1)->descriptorWorld();
		ImageDescriptorWorld grid = input;
		// The height in pixels must be replaced before the extent is taken, so that the extent
		// below belongs to the square grid.
		grid.descriptor.height = grid.descriptor.width;
		const Eigen::Vector3d square = grid.descriptor.extent();
		const Eigen::Vector2d& stretch = p_sideStretching.value();
		// The pixel count stays and only the spacing changes: 400 pixels of spacing 0.5 with a
		// factor of 1.5 get spacing 0.75 and cover 300 units instead of 200.
		grid.descriptor.spacing.x() = square.x() * stretch.x() / grid.descriptor.width;
		grid.descriptor.spacing.y() = square.y() * stretch.y() / grid.descriptor.height;
		// An axis on which the grid is as large as the input or larger has no margin, and
		// center_tex then has no effect there. An input of 400 x 300 units and a grid of 200 x 200
		// leave margins of 200 and 100; a centre of (0.75, 0.5) makes the offset below (50, 0).
		const Eigen::Vector3d margin = (input.descriptor.extent() - grid.descriptor.extent()).cwiseMax(0.0);
		const Eigen::Vector2d o = margin.head<2>().cwiseProduct(p_centerTex.value() - Eigen::Vector2d(0.5, 0.5));
		const Eigen::Vector4d p = reference->matrixToWorld() * Eigen::Vector4d(o.x(), o.y(), 0.0, 1.0);
		Eigen::Matrix4d a = Eigen::Matrix4d::Identity();
		a.block<3, 3>(0, 0) = Pose::eulerToRotation(Eigen::Vector3d(0.0, 0.0, p_rotation.value()));
		a(0, 3) = p.x();
		a(1, 3) = p.y();
		grid.matrixToWorld = grid.matrixToWorld * a;

		// The resampled sets are made before any element changes.
		std::vector<std::shared_ptr<SharedImageSet>> resampled;
		for (const std::string& name : work)
		{
			// The cast needs no check: only names whose element passed the dynamic_cast above are
			// in the list.
			const auto& set = static_cast<const ML::ImageElement&>(*item.get(name)).sis();
			// The resampler gets one grid per frame, so the same grid is repeated for the size of
			// the set.
			std::shared_ptr<SharedImageSet> result = m_resampler->resample(*set, std::vector<ImageDescriptorWorld>(static_cast<size_t>(set->size()), grid), false);
			if (!result)
				throwOperationError("Failed to resample image element '" + name + "'");
			resampled.push_back(std::move(result));
		}
		for (size_t k = 0; k < work.size(); ++k)
			static_cast<ML::ImageElement&>(*item.get(work[k])).setSis(resampled[k]);

		if (!field)
			return;
		const float phi = static_cast<float>(p_rotation.value() / 180.0 * std::numbers::pi);
		const float c = std::cos(phi), s = std::sin(phi);
		if (const auto& set = static_cast<ML::VectorElement&>(*field).sis())
			for (const auto& image : set->frames())
			{
				MemImage* mem = image->mem();
				if (!mem)
					continue;
				auto* values = static_cast<float*>(mem->rawData());
				// Pairs are counted afresh in each image, and an odd last value stays as it is.
				const std::int64_t n = mem->descriptor().elementCount() / 2;
				for (std::int64_t j = 0; j < n; ++j)
				{
					turnPair(values[2 * j], values[2 * j + 1], c, s);
					// Squaring a direction doubles its angle, so a squared pair needs the turn
					// twice. At 90 degrees a plain (1, 0) becomes (0, -1) and a squared one (-1,
					// 0), up to rounding.
					if (j >= 3)
						turnPair(values[2 * j], values[2 * j + 1], c, s);
				}
				image->setDirtyMem();
			}
	}

	RandomXRaySamplingOperation::RandomXRaySamplingOperation()
		: ML::RandomOperation<XRaySamplingOperation>("RandomXRaySamplingOperation", std::make_unique<XRaySamplingOperation>(), 1.0)
	{
		XRaySamplingOperation& w = *m_wrapped;
		setRandomizedParameters({&w.p_rotation, &w.p_sideStretching, &w.p_centerTex});
	}

	RandomXRaySamplingOperation::~RandomXRaySamplingOperation() = default;

	bool RandomXRaySamplingOperation::configure(const Properties& properties)
	{
		const bool taken = ML::RandomOperation<XRaySamplingOperation>::configure(properties);
		// Equal bounds are accepted and fix the value. The lower bound must be above 0 because
		// both draws end up as factors in side_stretching, which the wrapped operation refuses
		// otherwise.
		for (const ML::AdvancedParameter<Eigen::Vector2d>* range : {&p_scaleRange, &p_aspectRatioRange})
			if (!range->value().allFinite() || !(range->value()[0] > 0.0) || !(range->value()[0] <= range->value()[1]))
				refuseSamplingSetting(*this, "Parameter '" + range->name() + "' must be a finite positive range with its low bound first");
		for (const ML::AdvancedParameter<double>* range : {&p_absRotationRange, &p_centerOffsetRange})
			if (!std::isfinite(range->value()) || range->value() < 0.0)
				refuseSamplingSetting(*this, "Parameter '" + range->name() + "' must be a finite half-width that is not negative");
		return taken;
	}

	void RandomXRaySamplingOperation::randomizeOperation(const ML::DataItem&)
	{
		XRaySamplingOperation& w = *m_wrapped;
		Random::Generator& random = randomGenerator();
		const double a = p_absRotationRange.value();
		w.p_rotation.setValue(random.getUniformReal(-a, a));
		const double c = p_centerOffsetRange.value();
		const double dx = random.getUniformReal(-c, c);
		const double dy = random.getUniformReal(-c, c);
		w.p_centerTex.setValue(Eigen::Vector2d(0.5 + dx, 0.5 + dy));
		const double scale = random.getUniformReal(p_scaleRange.value()[0], p_scaleRange.value()[1]);
		const double aspect = random.getUniformReal(p_aspectRatioRange.value()[0], p_aspectRatioRange.value()[1]);
		// The aspect applies to y on top of the common scale: scale 1.2 and aspect 0.5 give (1.2,
		// 0.6).
		w.p_sideStretching.setValue(Eigen::Vector2d(scale, scale * aspect));
	}
}
