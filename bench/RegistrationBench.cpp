// The GPU 2D/3D registration against its own rendering: two shots at right angles (d^2 pixels, line
// integrals) of an n^3 float Shepp-Logan head, rendered by the cone-beam simulation. Timed are the
// two DRR renders alone (both shots' DRRs, waiting for the GPU), one cost evaluation with the
// normalised cross-correlation (which renders the same two DRRs and compares them), and one whole
// Global-mode registration from a start 5 mm and 3 degrees off on every free axis. Each line is
// the median of `runs` wall-clock times after one warm-up run (the registration: of `runs` runs
// from the same start, without warm-up); the evaluation is also given as a ratio to the renders.
//
// Arguments: n d runs (default 256 512 5).
//
// `bench_registration starts` instead runs the table of far starts: a 64^3 head over 100 mm and
// the synthetic CT of an 80 x 50 x 30 mm box, two 128^2 shots of each, registered by the GPU
// registration (Global mode), the X-ray registration and the mesh registration with their default
// settings from starts up to 45 mm / 20 deg; each line gives the end error and the time.
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamRegistrations.h"
#include "frame/Repository_KestrionCT.h"
#include "host/core/Properties.h"
#include "host/core/Resource.h"
#include "host/gl/Context.h"
#include "host/gl/Limits.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/Mesh.h"
#include "registration/Gl2D3DRegistration.h"
#include "registration/Mesh2D3DRegistrationAlgorithm.h"
#include "registration/XRay2D3DRegistrationAlgorithm.h"
#include "simulation/ConeBeamSimulation.h"
#include "simulation/SheppLogan.h"
#include "simulation/SyntheticCTFromMeshAlgorithm.h"
#include "tests/support/Meshes.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace Kestrion;
using namespace Kestrion::CT;

namespace
{
	double median(std::vector<double> v)
	{
		std::sort(v.begin(), v.end());
		return v[v.size() / 2];
	}

	double seconds(const std::function<void()>& f)
	{
		const auto start = std::chrono::steady_clock::now();
		f();
		return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	}

	double timed(int runs, const std::function<void()>& f)
	{
		f();
		std::vector<double> t;
		for (int r = 0; r < runs; ++r)
			t.push_back(seconds(f));
		return median(t);
	}
}

namespace
{
	std::unique_ptr<SharedImageSet> biplanarShots(SharedImageSet& volume, int d)
	{
		ConeBeamSimulation simulation(*volume.get(0), nullptr);
		Properties p;
		p.setParam("geometryPreset", int(ConeBeamSimulation::BiplanarShot));
		p.setParam("projType", int(ConeBeamSimulation::LogConverted));
		p.setParam("width", d);
		p.setParam("height", d);
		simulation.configure(&p);
		simulation.compute();
		return simulation.takeOutput().extractFirst<SharedImageSet>();
	}

	int startsTable()
	{
		SheppLogan phantom;
		phantom.setParameters(0, 5126, 64, 100.0, 1.0, 64);
		phantom.compute();
		auto head = phantom.takeOutput().extractFirst<SharedImageSet>();
		if (!head)
			return 1;
		head->setModality(Data::Modality::CT);
		auto headShots = biplanarShots(*head, 128);
		Mesh box = TestSupport::box(Eigen::Vector3d(-40.0, -25.0, -15.0), Eigen::Vector3d(40.0, 25.0, 15.0));
		SyntheticCTFromMeshAlgorithm synthetic(&box, nullptr);
		synthetic.compute();
		if (!headShots || !synthetic.targetVolume())
			return 1;
		auto boxShots = biplanarShots(*synthetic.targetVolume(), 128);
		if (!boxShots)
			return 1;
		struct Start
		{
			double mm, degrees;
			Eigen::Vector3d axis, direction;
		};
		const Start starts[] = {{5, 3, {1, -2, 1.5}, {-1, 1, 1}}, {15, 8, {1, -2, 1.5}, {-1, 1, 1}}, {30, 15, {1, -2, 1.5}, {-1, 1, 1}}, {30, 15, {0, 1, 0}, {1, 0, 0}},
			{30, 15, {1, 0, 0}, {0, 0, 1}}, {45, 20, {1, -2, 1.5}, {-1, 1, 1}}};
		std::printf("%-6s %-30s %-28s %s\n", "kind", "start", "end error", "time");
		for (const char* kind : {"GPU", "X-ray", "mesh"})
			for (const Start& s : starts)
			{
				auto shots = (kind[0] == 'm' ? *boxShots : *headShots).clone();
				ConeBeamGeometry& g = ConeBeamMetadata::get(*shots)->geometry();
				const Eigen::Matrix4d truth = g.isoMatrix();
				Eigen::Matrix4d moved = Eigen::Matrix4d::Identity();
				moved.block<3, 3>(0, 0) = Eigen::AngleAxisd(s.degrees * M_PI / 180.0, s.axis.normalized()).toRotationMatrix();
				moved.block<3, 1>(0, 3) = s.direction.normalized() * s.mm;
				g.setIsoMatrix(truth * moved);
				int status = 0;
				const double time = seconds([&] {
					if (kind[0] == 'G')
					{
						Gl2D3DRegistration reg(shots.get(), head.get());
						reg.p_parameterMode.setValue(Gl2D3DRegistration::Global);
						reg.p_useVolumeMatrix.setValue(true);
						reg.compute();
						status = reg.status();
					}
					else if (kind[0] == 'X')
					{
						XRay2D3DRegistrationAlgorithm reg(*shots, *head);
						reg.compute();
						status = reg.status();
					}
					else
					{
						Mesh2D3DRegistrationAlgorithm reg(*shots, box);
						reg.compute();
						status = reg.status();
					}
				});
				const Eigen::Matrix4d e = g.isoMatrix().inverse() * truth;
				const double mm = e.block<3, 1>(0, 3).norm();
				const double degrees = Eigen::AngleAxisd(Eigen::Matrix3d(e.block<3, 3>(0, 0))).angle() * 180.0 / M_PI;
				char start[64], end[64];
				std::snprintf(start, sizeof(start), "%.0f mm / %.0f deg (%g %g %g)", s.mm, s.degrees, s.axis.x(), s.axis.y(), s.axis.z());
				std::snprintf(end, sizeof(end), "%.3f mm / %.3f deg%s", mm, degrees, status == 0 ? "" : " (failed)");
				std::printf("%-6s %-30s %-28s %.2f s\n", kind, start, end, time);
			}
		return 0;
	}
}

int main(int argc, char** argv)
{
	const bool table = argc > 1 && std::string(argv[1]) == "starts";
	const int n = argc > 1 ? std::atoi(argv[1]) : 256;
	const int d = argc > 2 ? std::atoi(argv[2]) : 512;
	const int runs = std::max(argc > 3 ? std::atoi(argv[3]) : 5, 1);
	std::string error;
	auto context = GL::Context::create(&error);
	if (!context || !context->makeCurrent())
	{
		std::fprintf(stderr, "No OpenGL context: %s\n", error.c_str());
		return 1;
	}
	Repository_KestrionCT shaders;
	Resource::addRepository(&shaders);
	registerConeBeamDataModel();
	if (table)
	{
		const int status = startsTable();
		Resource::removeRepository(&shaders);
		return status;
	}

	// The head spans 90 mm: about half of each shot.
	SheppLogan phantom;
	phantom.setParameters(0, 5126, n, 90.0, 1.0, n);
	phantom.compute();
	auto volume = phantom.takeOutput().extractFirst<SharedImageSet>();
	if (!volume)
	{
		std::fprintf(stderr, "No phantom\n");
		return 1;
	}
	volume->setModality(Data::Modality::CT);
	auto shots = biplanarShots(*volume, d);
	if (!shots)
	{
		std::fprintf(stderr, "No shots\n");
		return 1;
	}
	ConeBeamGeometry& g = ConeBeamMetadata::get(*shots)->geometry();
	const ConeBeamParameters truth = g;
	const auto start = [&] {
		for (int k = 0; k < ConeBeamParameters::numPars(); ++k)
			g.par(k) = truth.par(k);
		g.reconOffsetX += 5.0;
		g.reconOffsetY -= 5.0;
		g.reconOffsetZ += 5.0;
		g.reconRotX += 3.0;
		g.reconRotY -= 3.0;
		g.angleStart += 3.0;
	};
	start();

	Gl2D3DRegistration reg(shots.get(), volume.get());
	reg.p_parameterMode.setValue(Gl2D3DRegistration::Global);
	reg.initDrr();
	std::printf("problem: %d^3 float volume, 2 shots of %d^2, median of %d runs\n", n, d, runs);
	const double renders = timed(runs, [&] {
		reg.computeDrr(0);
		reg.computeDrr(1);
		GL::finish();
	});
	std::printf("two DRR renders          %8.4f s\n", renders);
	const double evaluation = timed(runs, [&] { reg.evaluate(); });
	std::printf("one cost evaluation      %8.4f s  %.2f x the renders\n", evaluation, evaluation / renders);

	std::vector<double> whole;
	int evaluations = 0;
	double error0 = 0.0, angleError = 0.0;
	for (int r = 0; r < runs; ++r)
	{
		start();
		reg.setOptimizer(nullptr);
		whole.push_back(seconds([&] { reg.compute(); }));
		evaluations = reg.optimizer() ? reg.optimizer()->evaluations() : 0;
		error0 = std::max({std::abs(g.reconOffsetX - truth.reconOffsetX), std::abs(g.reconOffsetY - truth.reconOffsetY),
			std::abs(g.reconOffsetZ - truth.reconOffsetZ)});
		angleError = std::max({std::abs(g.reconRotX - truth.reconRotX), std::abs(g.reconRotY - truth.reconRotY), std::abs(g.angleStart - truth.angleStart)});
	}
	std::printf("whole registration       %8.4f s  (%d evaluations, status %d, largest errors %.3f mm, %.3f degrees)\n", median(whole), evaluations,
		reg.status(), error0, angleError);
	Resource::removeRepository(&shaders);
	return 0;
}
