// Settings blocks as --config gives them: to a machine-learning operation (every registered one)
// or to an algorithm with a small working set of inputs (the bead calibration, the calibration
// simulation, the spectral simulation, the grid correction and the X-ray registration with its
// annotations and key points). The first byte picks the receiver, the rest is the properties XML.
// A block that does not read, a value that does not fit and a setting out of its limits each say
// why; a configuration taken is given back so that another receiver takes it unchanged.
#include "calibration/ConeBeamCalibration.h"
#include "calibration/ConeBeamCalibrationSimulationAlgorithm.h"
#include "correction/GridBasedDistortionCorrection.h"
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamRegistrations.h"
#include "data/ConeBeamUtils.h"
#include "geometry/GeometryGeneratorRegistrations.h"
#include "host/core/PropertiesIO.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/ml/Operation.h"
#include "host/ml/OperationException.h"
#include "host/ml/OperationFactory.h"
#include "ml/OperationRegistration.h"
#include "registration/XRay2D3DRegistrationAlgorithm.h"
#include "simulation/SpectralXRaySimulation.h"
#include "tests/fuzz/FuzzTarget.h"

#include <cstdio>
#include <functional>
#include <memory>

namespace
{
	using namespace Kestrion;

	std::unique_ptr<SharedImageSet> projectionFrames(int count, int size)
	{
		auto set = CT::Utils::makeConeBeamData();
		for (int i = 0; i < count; ++i)
		{
			auto image = MemImage::create(ImageDescriptor(PixelType::Float, size, size));
			for (int k = 0; k < size * size; ++k)
				image->setValueAt(k, 1.0 + 0.01 * ((k * 7 + i) % 13));
			set->add(std::make_shared<SharedImage>(std::move(image)));
		}
		CT::ConeBeamGeometry& g = CT::ConeBeamMetadata::get(*set)->geometry();
		g.useMatrices = false;
		g.sourceDetDistance = 1200.0;
		g.sourcePatDistance = 700.0;
		g.detSizeX = g.detSizeY = 300.0;
		g.angleRange = 180.0;
		return set;
	}

	std::unique_ptr<SharedImageSet> ctVolume(int size)
	{
		auto set = std::make_unique<SharedImageSet>();
		auto image = MemImage::create(ImageDescriptor(PixelType::Float, size, size, size));
		for (int k = 0; k < size * size * size; ++k)
			image->setValueAt(k, (k % 3) * 0.01);
		set->add(std::make_shared<SharedImage>(std::move(image)));
		set->setModality(Data::Modality::CT);
		return set;
	}

	std::string text(const Properties& p) { return PropertiesIO::saveToString(p); }

	/// Configures a fresh receiver with the block; the configuration it then gives makes another
	/// fresh receiver give the same configuration.
	void algorithmBlock(const std::function<std::unique_ptr<Algorithm>()>& make, const Properties& block)
	{
		auto first = make();
		first->configure(&block);
		if (const auto problem = first->settingsProblem())
			Fuzz::check(!problem->empty(), "a setting out of its limits says why");
		Properties taken;
		first->configuration(&taken);
		auto second = make();
		second->configure(&taken);
		Properties again;
		second->configuration(&again);
		if (text(again) != text(taken))
			std::fprintf(stderr, "given back:\n%s\ntaken again:\n%s\n", text(taken).c_str(), text(again).c_str());
		Fuzz::check(text(again) == text(taken), "an algorithm's configuration configures another alike");
	}

	void operationBlock(const std::string& name, const Properties& block)
	{
		const ML::Factory& factory = ML::getCppOperationFactory();
		std::unique_ptr<ML::Operation> operation;
		try
		{
			operation = factory.createOnDefaults(name, block);
		}
		catch (const ML::ParamException& e)
		{
			Fuzz::check(e.what()[0] != '\0', "a value that does not fit says why");
			return;
		}
		if (!operation)
			return;
		const Properties taken = operation->configuration();
		std::unique_ptr<ML::Operation> second;
		try
		{
			second = factory.createOnDefaults(name, taken);
		}
		catch (const ML::ParamException&)
		{
			Fuzz::check(false, "an operation's configuration configures another");
		}
		Fuzz::check(second && text(second->configuration()) == text(taken), "an operation's configuration configures another alike");
	}
}

KESTRION_FUZZ_TARGET(configBlocks)
{
	using namespace Kestrion;
	static const std::vector<std::string> operations = [] {
		CT::registerConeBeamDataModel();
		// Blocks name their generators by kind; without the creators every generator is dropped on loading.
		CT::registerGeometryGeneratorCreators();
		ML::Factory& factory = ML::getCppOperationFactory();
		if (factory.names().empty())
			CT::registerMachineLearningOperations(factory);
		return factory.names();
	}();
	Fuzz::Input input(p_data, p_size);
	const size_t receiver = input.byte() % (operations.size() + 5);
	std::string error;
	const auto block = PropertiesIO::loadFromString(input.rest(), 0, &error);
	if (!block)
	{
		Fuzz::check(!error.empty(), "a block that does not read says why");
		return 0;
	}
	if (receiver < operations.size())
	{
		operationBlock(operations[receiver], *block);
		return 0;
	}
	const auto projections = projectionFrames(2, 16);
	const auto volume = ctVolume(8);
	switch (receiver - operations.size())
	{
	case 0:
		algorithmBlock([&] { return std::make_unique<CT::ConeBeamCalibration>(projections.get()); }, *block);
		break;
	case 1:
		algorithmBlock([&] { return std::make_unique<CT::ConeBeamCalibrationSimulationAlgorithm>(); }, *block);
		break;
	case 2:
		algorithmBlock([&] { return std::make_unique<CT::SpectralXRaySimulation>(volume.get(), std::vector<Mesh*>{}); }, *block);
		break;
	case 3:
		algorithmBlock([&] { return std::make_unique<CT::GridBasedDistortionCorrection>(*projections); }, *block);
		break;
	default:
		// The registration draws its levels on the GPU from the moment it is made.
		if (Fuzz::glContext())
			algorithmBlock([&] { return std::make_unique<CT::XRay2D3DRegistrationAlgorithm>(*projections, *volume); }, *block);
		break;
	}
	return 0;
}
