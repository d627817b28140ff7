#pragma once
// Gives 2D X-ray images the circular field of a fixture: pixels farther than
// "fixture_radius_tex" (texture units, so an ellipse on a non-square image) from the image centre
// become 0 in every channel; the comparison is strict. The random variant draws the radius
// uniformly from "fixture_radius_tex_range" before every run. A configured radius, and both ends
// of a configured range, must be greater than 0 (a ParamException otherwise).
#include "host/ml/Operation.h"
#include "ml/AdvancedParameter.h"
#include "ml/RandomOperation.h"

#include <Eigen/Core>

namespace Kestrion::CT
{
	class XRayFixtureOperation : public ML::Operation
	{
	public:
		XRayFixtureOperation();
		~XRayFixtureOperation() override;

		std::shared_ptr<SharedImageSet> processImages(std::shared_ptr<SharedImageSet> images) const override;

		ML::AdvancedParameter<double> p_fixtureRadiusTex{"fixture_radius_tex", 0.5, this, ML::Optional};
	};

	class RandomXRayFixtureOperation : public ML::RandomOperation<XRayFixtureOperation>
	{
	public:
		RandomXRayFixtureOperation();
		~RandomXRayFixtureOperation() override;

		void randomizeOperation(const ML::DataItem& item) override;
		using ML::RandomOperation<XRayFixtureOperation>::randomizeOperation;

		ML::AdvancedParameter<Eigen::Vector2d> p_fixtureRadiusTexRange{"fixture_radius_tex_range", Eigen::Vector2d(0.5, 0.5), this, ML::Required};
	};
}
