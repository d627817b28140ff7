#pragma once
// Resamples every admitted 2D X-ray image element of a data item onto one square grid (as wide as
// the first image element's focus image, in both directions): rotated in the image plane by
// "rotation" degrees, stretched per axis by "side_stretching" (a factor on the pixel spacing) and
// placed inside the free margin of the input by "center_tex" (0.5 centres it). Every image element
// gets the same grid; outside the input the result is 0. Key points and other elements keep their
// values.
//
// The direction field named by "direction_field_name" (a vector element of float images, read as
// (x, y) pairs) turns with the grid: the first three pairs of every image by the angle, the later
// ones (squared directions) by twice the angle.
//
// The item is checked before anything changes: a missing, non-vector or non-float direction field
// and an image element without an image reject the item unchanged.
#include "host/ml/ImageResampler.h"
#include "host/ml/Operation.h"
#include "ml/AdvancedParameter.h"
#include "ml/RandomOperation.h"

#include <Eigen/Core>

#include <memory>
#include <string>

namespace Kestrion::CT
{
	class XRaySamplingOperation : public ML::Operation
	{
	public:
		XRaySamplingOperation();
		~XRaySamplingOperation() override;

		void process(ML::DataItem& item) override;
		using ML::Operation::process;

		/// Also refuses a stretching that is not a finite positive factor and non-finite angles or
		/// centres (ParamException).
		bool configure(const Properties& properties) override;
		using ML::Operation::configure;
		void validateParameters() const;

		ML::AdvancedParameter<std::string> p_directionFieldName{"direction_field_name", "", this, ML::Required};
		ML::AdvancedParameter<double> p_rotation{"rotation", 0.0, this, ML::Optional};
		ML::AdvancedParameter<Eigen::Vector2d> p_centerTex{"center_tex", Eigen::Vector2d(0.5, 0.5), this, ML::Optional};
		ML::AdvancedParameter<Eigen::Vector2d> p_sideStretching{"side_stretching", Eigen::Vector2d(1.0, 1.0), this, ML::Optional};

	private:
		std::unique_ptr<ML::ImageResampler> m_resampler;
	};

	/// Draws rotation, centre and stretching before every item: five draws after the gate draw.
	class RandomXRaySamplingOperation : public ML::RandomOperation<XRaySamplingOperation>
	{
	public:
		RandomXRaySamplingOperation();
		~RandomXRaySamplingOperation() override;

		void randomizeOperation(const ML::DataItem& item) override;
		using ML::RandomOperation<XRaySamplingOperation>::randomizeOperation;

		/// Also refuses ranges with the low bound above the high one, scale and aspect ranges that
		/// are not positive and negative half-widths (ParamException).
		bool configure(const Properties& properties) override;
		using ML::RandomOperation<XRaySamplingOperation>::configure;

		ML::AdvancedParameter<double> p_absRotationRange{"abs_rotation_range", 0.0, this, ML::Required};
		ML::AdvancedParameter<double> p_centerOffsetRange{"center_offset_range", 0.0, this, ML::Optional};
		ML::AdvancedParameter<Eigen::Vector2d> p_scaleRange{"scale_range", Eigen::Vector2d(1.0, 1.0), this, ML::Optional};
		ML::AdvancedParameter<Eigen::Vector2d> p_aspectRatioRange{"aspect_ratio_range", Eigen::Vector2d(1.0, 1.0), this, ML::Optional};
	};
}
