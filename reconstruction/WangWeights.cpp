#include "reconstruction/WangWeights.h"

#include <cmath>

namespace Kestrion::CT
{
	namespace
	{
		constexpr double kPi = 3.141592653589793;
	}

	WangFormula::Frame WangFormula::frame(const SharedImageSet& set, int k)
	{
		return {GeometryWeightDetail::projectedSource(set, k).x(), GeometryWeightDetail::distanceRatio(set, k)};
	}

	double WangFormula::weight(const Eigen::Vector2d& tc, const Frame& frame, const Scan&)
	{
		const double u = tc.x() - frame.sourceX;
		const double theta = frame.sourceX > 0.5 ? frame.sourceX - 1.0 : frame.sourceX;
		if (std::abs(u) > std::abs(theta) || theta == 0.0)
			return 1.0;
		return 0.5 * (1.0 + std::sin(kPi * std::atan2(u, frame.ratio) / (2.0 * std::atan2(theta, frame.ratio))));
	}

	void WangFormula::initTagger(const GeometryTagger& tagger, const Scan&)
	{
		GeometryWeightDetail::registerFrameUniforms(tagger);
		tagger.addVariable("DetPosTex", "vec2", [](const std::string& t, const std::string& e, const std::vector<int>&) { return "(tc.xy -  " + e + t + "DetSrcProj[index])"; });
		tagger.addVariable("DetSrcRatioVar", "float", [](const std::string& t, const std::string& e, const std::vector<int>&) { return e + t + "DetSrcRatio[index]"; });
	}

	std::string WangFormula::declarations(const std::string&, const std::string&) { return GeometryWeightDetail::piDefinition(); }

	std::string WangFormula::statements(const std::string& tagger, const std::string& prefix, const std::string& leaf, const std::vector<int>&)
	{
		const std::string p = prefix + tagger + "DetSrcProj[index]";
		return "float " + leaf + "Theta = " + p + ".x > 0.5 ? " + p + ".x - 1.0 : " + p + ".x;\n";
	}

	std::string WangFormula::expression(const std::string& tagger, const std::string& leaf)
	{
		const std::string u = tagger + "DetPosTex.x", theta = leaf + "Theta", ratio = tagger + "DetSrcRatioVar";
		return "((abs(" + u + ") > abs(" + theta + ") || " + theta + " == 0.0) ? 1.0 : 0.5 * (1.0 + sin(PI * atan(" + u + ", " + ratio + ") / (2.0 * atan(" + theta + ", " + ratio +
		       ")))))";
	}
}
