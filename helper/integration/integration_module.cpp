// The integration module: the integration client and the platform's credential store, behind
// IntegrationSession.
#include <memory>
#include <utility>

#include "credentials/credential_store.hpp"
#include "integration_client.hpp"
#include "modules/integration_session.hpp"

namespace helper {

namespace {

class ClientSession final : public IntegrationSession {
public:
    explicit ClientSession(IntegrationSessionContext context) : store_(platform_credential_store()) {
        client_ = std::make_unique<IntegrationClient>(IntegrationClient::Context{
            std::move(context.root),
            std::move(context.configuration),
            std::move(context.emit),
            std::move(context.publish),
            std::move(context.journal),
            *store_,
            {},
            steady_ms,
            context.watch,
        });
    }

    void authority(const Json& message) override { client_->authority(message); }
    void acknowledge(const Json& message) override { client_->acknowledge(message); }
    void stop() override { client_->stop(); }

private:
    // The client reads and saves through the store: it goes first.
    std::unique_ptr<CredentialStore> store_;
    std::unique_ptr<IntegrationClient> client_;
};

} // namespace

} // namespace helper

helper::IntegrationSession* ch_helper_new_integration_session(helper::IntegrationSessionContext* context) {
    return new helper::ClientSession(std::move(*context));
}
