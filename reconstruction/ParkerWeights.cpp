#include "reconstruction/ParkerWeights.h"

#include "geometry/ParametricGeometryGenerator.h"
#include "host/lib/ImageMathUniformSink.h"

#include <algorithm>
#include <cmath>

namespace Kestrion::CT
{
	namespace
	{
		constexpr double kPi = 3.141592653589793;

		void addScalar(const GeometryTagger& tagger, const char* name, double value)
		{
			tagger.addUniform(name, "float", [value](ImageMath::UniformSink& program, const SharedImageSet&, const std::string& full, const std::vector<int>&) {
				program.setArgument(full, value);
			});
		}
	}

	ParkerFormula::Scan ParkerFormula::scan(const SharedImageSet& set, double angleRangeDegrees)
	{
		Scan s;
		const int n = set.size();
		const double range = std::abs(angleRangeDegrees) * kPi / 180.0;
		s.angleDirection = angleRangeDegrees > 0.0 ? 1.0 : -1.0;
		s.angleStep = n > 1 ? range / (n - 1) : 0.0;
		double delta = 0.0;
		for (int k = 0; k < n; ++k)
		{
			const Frame f = frame(set, k);
			delta = std::max(delta, std::atan(std::max(f.sourceX, 1.0 - f.sourceX) / f.ratio));
		}
		s.maxFanBeamAngle = delta;
		s.overScan = std::max(0.0, range - (2.0 * delta + kPi));
		return s;
	}

	ParkerFormula::Scan ParkerFormula::scan(const SharedImageSet& set)
	{
		return scan(set, ParametricGeometryGenerator::getOrFitParametricGeometry(set).p_angleRange.value());
	}

	ParkerFormula::Frame ParkerFormula::frame(const SharedImageSet& set, int k)
	{
		Frame f;
		f.sourceX = GeometryWeightDetail::projectedSource(set, k).x();
		f.ratio = GeometryWeightDetail::distanceRatio(set, k);
		f.frameNumber = k;
		return f;
	}

	double ParkerFormula::sFunction(double x)
	{
		if (x <= -0.5)
			return 0.0;
		if (x >= 0.5)
			return 1.0;
		return 0.5 * (1.0 + std::sin(kPi * x));
	}

	double ParkerFormula::weight(const Eigen::Vector2d& tc, const Frame& frame, const Scan& scan)
	{
		return value(frame.frameNumber * scan.angleStep, scan.angleDirection * std::atan2(tc.x() - frame.sourceX, frame.ratio), scan);
	}

	double ParkerFormula::value(double beta, double gamma, const Scan& scan)
	{
		const double rising = 2.0 * scan.maxFanBeamAngle - 2.0 * gamma + scan.overScan;
		const double a = rising == 0.0 ? 1.0 : sFunction(beta / rising - 0.5);
		const double falling = 2.0 * scan.maxFanBeamAngle + 2.0 * gamma + scan.overScan;
		const double end = beta - kPi + 2.0 * gamma;
		const double b = falling == 0.0 ? (end > 0.0 ? 1.0 : 0.0) : sFunction(end / falling - 0.5);
		return a - b;
	}

	void ParkerFormula::initTagger(const GeometryTagger& tagger, const Scan& scan)
	{
		GeometryWeightDetail::registerFrameUniforms(tagger);
		tagger.addUniform("Indices[]", "float", [](ImageMath::UniformSink& program, const SharedImageSet&, const std::string& name, const std::vector<int>& frames) {
			program.setArgument(name.substr(0, name.size() - 2), std::vector<float>(frames.begin(), frames.end()));
		});
		addScalar(tagger, "AngleDirection", scan.angleDirection);
		addScalar(tagger, "AngleStep", scan.angleStep);
		addScalar(tagger, "MaxFanBeamAngle", scan.maxFanBeamAngle);
		addScalar(tagger, "OverScan", scan.overScan);
		tagger.addVariable("CurrentFanBeamAngle", "float", [](const std::string& t, const std::string& e, const std::vector<int>&) {
			const std::string p = e + t;
			return "(" + p + "AngleDirection*atan( tc.x - " + p + "DetSrcProj[index].x  , " + p + "DetSrcRatio[index]))";
		});
		tagger.addVariable("ViewAngle", "float", [](const std::string& t, const std::string& e, const std::vector<int>& frames) {
			if (frames.empty())
				return std::string("INVALID_INDICES_IN_PARKER_WEIGHTS");
			// The frame number is a uniform even for one frame, so that every frame of a scan
			// shares one program.
			return e + t + "Indices[index] * " + e + t + "AngleStep";
		});
	}

	std::string ParkerFormula::declarations(const std::string& prefix, const std::string& leaf)
	{
		return GeometryWeightDetail::piDefinition() + "float " + prefix + leaf +
		       "sFunction(float beta)\n{if (beta <= -0.5) return 0.0;else if (beta >= 0.5) return 1.0;return 0.5 * (1.0 + sin(PI * beta));}\n";
	}

	std::string ParkerFormula::statements(const std::string& tagger, const std::string& prefix, const std::string& leaf, const std::vector<int>&)
	{
		const std::string p = prefix + tagger, s = prefix + leaf + "sFunction";
		const std::string maxFan = p + "MaxFanBeamAngle", over = p + "OverScan", gamma = tagger + "CurrentFanBeamAngle", beta = tagger + "ViewAngle";
		const std::string dn = leaf + "Denominator", end = "(" + beta + " - PI + 2.0 * " + gamma + ")";
		return "float " + dn + " = 2.0 * " + maxFan + " - 2.0 * " + gamma + " + " + over + ";\n" +
		       "float " + leaf + "A = " + dn + " == 0.0 ? 1.0 : " + s + "(" + beta + " / " + dn + " - 0.5);\n" +
		       dn + " = 2.0 * " + maxFan + " + 2.0 * " + gamma + " + " + over + ";\n" +
		       "float " + leaf + "B = " + dn + " == 0.0 ? (" + end + " > 0.0 ? 1.0 : 0.0) : " + s + "(" + end + " / " + dn + " - 0.5);\n";
	}

	std::string ParkerFormula::expression(const std::string&, const std::string& leaf) { return "(" + leaf + "A - " + leaf + "B)"; }
}
